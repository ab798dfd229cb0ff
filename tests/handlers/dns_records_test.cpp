// The zone records page and its two changes against the test DC: records of every offered
// type added through the page are what the DC's DNS service answers, one value of a node is
// deleted and no other, the refusals of the record parser and of the directory reach the page
// and the audit log, and tombstoned nodes stay hidden until a record added to one brings it back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "directory/connection.hpp"
#include "directory/dns_record_format.hpp"
#include "directory/lookups.hpp"
#include "directory/write.hpp"
#include "support/directory_page_test.hpp"
#include "support/ldapmodify.hpp"
#include "support/second_writer.hpp"
#include "support/process.hpp"
#include "support/testdc.hpp"
#include "util/encoding.hpp"

namespace dorvane::pages {
namespace {

using namespace dorvane::test::directory_pages;
using dorvane::test::html_escape;

// One shown record: the cells of a table row and, when it has a delete button, its raw value.
struct ShownRecord {
  std::string row;
  std::string raw_hex;
  bool has(const std::string& text) const { return row.find(text) != std::string::npos; }
};

std::vector<ShownRecord> shown_records(const std::string& page) {
  std::vector<ShownRecord> out;
  for (auto& row : table_rows(page)) {
    ShownRecord r{std::move(row), {}};
    const std::string marker = "data-raw-hex=\"";
    if (auto h = r.row.find(marker); h != std::string::npos)
      r.raw_hex = r.row.substr(h + marker.size(), r.row.find('"', h + marker.size()) - h - marker.size());
    out.push_back(std::move(r));
  }
  return out;
}

// The records shown for a node with the given value text.
std::vector<ShownRecord> records_of(const std::string& page, const std::string& node, const std::string& value) {
  std::vector<ShownRecord> out;
  for (auto& r : shown_records(page))
    if (r.has("<code class=\"text-body\">" + node + "</code>") || (node == "@" && r.has("<code class=\"text-primary\">@</code>")))
      if (r.has("text-break\">" + html_escape(value) + "</small>")) out.push_back(r);
  return out;
}

// The stored value of a record as the page writes it, in hexadecimal (its raw_hex).
std::string stored_hex(const std::string& type, const std::string& value, uint32_t ttl) {
  return directory::hex_string(*directory::record_parser(type, value, ttl));
}

// --- Against a scripted directory ------------------------------------------------------------

// A zone look-up that could not tell (a search refused, or abandoned when the browser hung up
// while it waited) is shown and audited as that failure, never as a zone the directory lacks.
TEST(DnsRecordRoutes, AZoneLookUpThatFailedGivesItsOwnFailure) {
  const std::string first_container = "CN=MicrosoftDNS,DC=DomainDnsZones," + kBase;
  const std::vector<std::pair<std::string, std::string>> fields{
      {"node_name", "www"}, {"record_type", "A"}, {"value", "10.0.0.1"}, {"ttl", "60"}};
  {
    FakeLdapServer server(dc_of(kBase, [&](const FakeRequest& req, FakeLdapSession& s) {
      if (req.dn == first_container) return s.answer(req, 50, "", "no");
      s.answer(req, req.op == ldap::op::kSearchRequest ? 32 : 0, "", "no such object");
    }));
    FakeDirectoryApp f(server);
    const int64_t mark = f.app.audit_mark();
    auto page = f.app.post(f.app.base() + "/dns/z.test/add", fields);
    const std::string refused = "LDAP operation result: rc=50 (insufficientAccessRights), dn: \"\", text: \"no\"";
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(html_escape(refused)), std::string::npos);
    EXPECT_EQ(page.body.find("not found"), std::string::npos);
    auto rows = f.app.audit_since(mark);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, "failure");
    EXPECT_EQ(rows[0].detail, refused);
  }
  // The first container's search is never answered; the browser hangs up while it waits.
  FakeLdapServer server(dc_of(kBase, [&](const FakeRequest& req, FakeLdapSession& s) {
    if (req.dn == first_container) return;
    s.answer(req, req.op == ldap::op::kSearchRequest ? 32 : 0, "", "no such object");
  }));
  FakeDirectoryApp f(server);
  const int64_t mark = f.app.audit_mark();
  {
    test::HttpConnection c(f.app.app().port());
    const std::string body = test::form_body(fields);
    c.send_raw("POST " + f.app.base() + "/dns/z.test/add HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session=" +
               f.app.cookie() + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
    bool asked = false;
    for (int i = 0; i < 200 && !asked; ++i) {
      for (const auto& r : server.requests()) asked = asked || r.dn == first_container;
      if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(asked);
  }
  // The row is written under way before the look-up; wait for the outcome it is completed with.
  std::vector<AuditRow> rows;
  for (int i = 0; i < 200 && (rows.empty() || rows[0].result == "under way"); ++i) {
    rows = f.app.audit_since(mark);
    if (rows.empty() || rows[0].result == "under way") std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "dns.add_record");
  EXPECT_EQ(rows[0].result, "failure");
  EXPECT_EQ(rows[0].detail, "abandoned: its caller has gone");
}

// --- Against the test DC ---------------------------------------------------------------------

class DnsRecordsOnTheTestDc : public AppOnTheTestDc {
 protected:
  void SetUp() override {
    AppOnTheTestDc::SetUp();
    if (IsSkipped()) return;
    std::random_device rd;
    zone_ = "rec-" + test::unique_suffix() + ".test";
    a_ = rd() % 250 + 1;
    b_ = rd() % 250 + 1;
    reverse_ = fmt::format("{}.{}.10.in-addr.arpa", b_, a_);
    for (const auto& [typed, reverse] : {std::pair<std::string, bool>{zone_, false}, {fmt::format("10.{}.{}", a_, b_), true}}) {
      std::vector<std::pair<std::string, std::string>> fields{{"zone", typed}};
      if (reverse) fields.emplace_back("reverse", "1");
      auto r = app_->post(app_->base() + "/dns-zones/new", fields);
      ASSERT_NE(r.body.find(" created. This DC serves it"), std::string::npos) << typed;
    }
    created_ = true;
  }
  void TearDown() override {
    for (const auto& user : users_) test::samba_tool(*dc_, {"user", "delete", user});
    if (!created_) return;
    for (const auto& z : {zone_, reverse_}) app_->post(app_->base() + "/dns-zones/" + urlencode_strict(z) + "/delete");
  }
  std::string zone_page(const std::string& zone) { return app_->base() + "/dns/" + encode_path_segment(zone); }

  // Posts one change; gives the answer and its one audit row.
  std::pair<test::HttpAnswer, AuditRow> post(const std::string& zone, const std::string& what,
                                                       const std::vector<std::pair<std::string, std::string>>& fields) {
    auto mark = app_->audit_mark();
    auto r = app_->post(zone_page(zone) + "/" + what, fields);
    auto rows = app_->audit_since(mark);
    EXPECT_EQ(rows.size(), 1u) << what;
    return {r, rows.empty() ? AuditRow{} : rows.back()};
  }
  AuditRow add_ok(const std::string& zone, const std::string& node, const std::string& type, const std::string& value,
                  const std::string& ttl = "300") {
    auto [r, row] = post(zone, "add", {{"node_name", node}, {"record_type", type}, {"value", value}, {"ttl", ttl}});
    EXPECT_EQ(r.status, 303) << type << " " << value;
    EXPECT_EQ(r.header("location"), zone_page(zone));
    EXPECT_EQ(row.action, "dns.add_record");
    EXPECT_EQ(row.target, fmt::format("{} {} {} ({})", zone, node, type, value));
    EXPECT_EQ(row.result, "success") << row.detail;
    return row;
  }
  std::string dig(const std::string& name, const std::string& type) {
    auto r = test::run_process({{"/usr/bin/dig", "@" + dc_->ip, "+short", "+time=3", "+tries=2", name, type}, {}, ""},
                                          std::chrono::seconds(20));
    return r.out;
  }
  // The status word of the DC's DNS answer ("NOERROR", "NXDOMAIN", ...); empty without one.
  std::string dig_status(const std::string& name, const std::string& type) {
    auto r = test::run_process({{"/usr/bin/dig", "@" + dc_->ip, "+time=3", "+tries=2", name, type}, {}, ""},
                               std::chrono::seconds(20));
    const std::string marker = "status: ";
    auto p = r.out.find(marker);
    if (p == std::string::npos) return {};
    p += marker.size();
    return r.out.substr(p, r.out.find(',', p) - p);
  }
  // Changes the node of this test's zone directly, outside the app: "ok" or the failure text.
  std::string modify_node(const std::string& node, std::vector<ldap::Mod> mods) {
    std::string outcome = "not run";
    test::run_io([&]() -> asio::awaitable<void> {
      auto conn = co_await directory::connect_with_base(dc_->target(dc_->ldap_url));
      if (!conn) {
        outcome = conn.error();
        co_return;
      }
      auto zone_dn = co_await directory::find_zone_dn(conn->handle, conn->base_dn, zone_);
      if (!zone_dn) {
        outcome = zone_dn.error();
        co_return;
      }
      std::string dn = "DC=" + node + "," + *zone_dn;
      auto r = co_await conn->handle.modify(std::move(dn), std::move(mods));
      Status st = directory::write_outcome(r, "");
      outcome = st ? "ok" : st.error();
    });
    return outcome;
  }

  // Makes the node a tombstone as the DC does when its last record goes: one type-0 value
  // holding the FILETIME of now, and dNSTombstoned TRUE.
  std::string tombstone(const std::string& node) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto filetime = static_cast<uint64_t>(
        (std::chrono::duration_cast<std::chrono::seconds>(now).count() + directory::kFiletimeUnixOffset) *
        directory::kTicksPerSecond);
    std::string when(8, '\0');
    for (int i = 0; i < 8; ++i) when[i] = static_cast<char>((filetime >> (8 * i)) & 0xFF);
    std::vector<ldap::Mod> mods;
    mods.push_back(directory::replace_one("dnsRecord", directory::build_dns_record(0, 0, 0, when)));
    mods.push_back(directory::replace_one("dNSTombstoned", "TRUE"));
    return modify_node(node, std::move(mods));
  }
  std::string node_dn(const std::string& node) {
    return "DC=" + node + ",DC=" + zone_ + ",CN=MicrosoftDNS,DC=DomainDnsZones," + dc_->base_dn;
  }

  using Fields = std::vector<std::pair<std::string, std::string>>;
  static Fields add_a(const std::string& node, const std::string& ip) {
    return {{"node_name", node}, {"record_type", "A"}, {"value", ip}, {"ttl", "60"}};
  }
  static Fields delete_a(const std::string& node, const std::string& ip) {
    return {{"node_name", node}, {"raw_hex", stored_hex("A", ip, 60)}};
  }
  // Posts two changes to this test's zone at the same moment, as two administrators would.
  void post_together(const std::string& what, const Fields& fields, const std::string& other_what,
                     const Fields& other_fields) {
    std::thread other([&] { app_->post(zone_page(zone_) + "/" + other_what, other_fields); });
    app_->post(zone_page(zone_) + "/" + what, fields);
    other.join();
  }

  // The app signed in to the DC as a new account that may write dnsRecord on the node and, unless
  // `may_read` is false, read it as every account may (false: reading it denied).
  std::unique_ptr<DirectoryApp> node_writer(const std::string& node, bool may_read) {
    const std::string user = "dnsw-" + test::unique_suffix(), password = "Dw-" + test::unique_suffix() + "-X9a";
    EXPECT_EQ(test::samba_tool(*dc_, {"user", "add", user, password}).first, 0);
    users_.push_back(user);
    auto [shown, sid_text] = test::samba_tool(*dc_, {"user", "show", user, "--attributes=objectSid"});
    const auto at = sid_text.find("objectSid: ");
    EXPECT_NE(at, std::string::npos) << sid_text;
    const std::string sid = sid_text.substr(at + 11, sid_text.find('\n', at) - at - 11);
    const std::string dns_record = "e0fa1e69-9b45-11d0-afdd-00c04fd930c9";  // schemaIDGUID of dnsRecord
    const std::string deny = may_read ? "" : fmt::format("(OD;;RP;{};;{})", dns_record, sid);
    auto [acl, acl_out] = test::samba_tool(
        *dc_, {"dsacl", "set", "--objectdn=" + node_dn(node), fmt::format("--sddl={}(OA;;WP;{};;{})", deny, dns_record, sid)});
    EXPECT_EQ(acl, 0) << acl_out;
    test::TestDc as_user = *dc_;
    as_user.bind_dn = user + "@" + dc_->dns_domain;
    as_user.bind_password = password;
    return std::make_unique<DirectoryApp>(std::make_unique<test::RunningApp>(), as_user, dc_->ldaps_url);
  }

  std::string zone_, reverse_;
  std::vector<std::string> users_;
  unsigned a_ = 0, b_ = 0;
  bool created_ = false;
};

TEST_F(DnsRecordsOnTheTestDc, EveryOfferedTypeIsAnsweredAsAdded) {
  struct Case {
    std::string zone, node, type, value;
    std::string dig_name, dig_type, dig_answer, shown;
  };
  const std::string z = zone_;
  const std::vector<Case> cases = {
      {z, "www", "A", "10.11.12.13", "www." + z, "A", "10.11.12.13\n", "10.11.12.13"},
      {z, "v6", "AAAA", "2001:db8:0:0:0:0:0:1", "v6." + z, "AAAA", "2001:db8::1\n", "2001:db8::1"},
      {z, "alias", "CNAME", "www." + z, "alias." + z, "CNAME", "www." + z + ".\n", "www." + z},
      {z, "@", "NS", "ns1.example.com", z, "NS", "ns1.example.com.", "ns1.example.com"},
      {z, "@", "MX", "10 mail." + z, z, "MX", "10 mail." + z + ".\n", "10 mail." + z},
      {z, "txt", "TXT", "v=spf1 mx -all", "txt." + z, "TXT", "\"v=spf1 mx -all\"\n", "v=spf1 mx -all"},
      {reverse_, "53", "PTR", "host." + z, fmt::format("53.{}.{}.10.in-addr.arpa", b_, a_), "PTR", "host." + z + ".\n", "host." + z},
  };
  for (const auto& c : cases) add_ok(c.zone, c.node, c.type, c.value);
  for (const auto& c : cases) {
    const std::string answer = dig(c.dig_name, c.dig_type);
    if (c.type == "NS")
      EXPECT_NE(answer.find(c.dig_answer), std::string::npos) << answer;  // beside the DC's own NS record
    else
      EXPECT_EQ(answer, c.dig_answer) << c.type;
    auto page = app_->get(zone_page(c.zone));
    ASSERT_EQ(page.status, 200);
    auto shown = records_of(page.body, c.node, c.shown);
    ASSERT_EQ(shown.size(), 1u) << c.type << " " << c.shown;
    EXPECT_TRUE(shown[0].has(">" + c.type + "</span>")) << shown[0].row;
    EXPECT_TRUE(shown[0].has("300s")) << shown[0].row;
    EXPECT_FALSE(shown[0].raw_hex.empty());
  }

  // The apex first; the SOA has no delete form.
  auto page = app_->get(zone_page(zone_)).body;
  auto rows = shown_records(page);
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(rows[0].has("<code class=\"text-primary\">@</code>"));
  for (const auto& r : rows) EXPECT_EQ(r.has(">SOA</span>"), r.raw_hex.empty()) << r.row;
  EXPECT_NE(page.find("<title>" + zone_ + " - DNS - test dc - Dorvane</title>"), std::string::npos);

  // The same value again is refused by the directory.
  auto [again, row] = post(zone_, "add", {{"node_name", "www"}, {"record_type", "A"}, {"value", "10.11.12.13"}, {"ttl", "300"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(row.result, "failure");
  EXPECT_EQ(row.detail.rfind("Failed to add record: LDAP operation result: rc=20 ", 0), 0u) << row.detail;
  EXPECT_NE(again.body.find(html_escape(row.detail)), std::string::npos);
  EXPECT_TRUE(shown_records(again.body).empty());
}

TEST_F(DnsRecordsOnTheTestDc, DeletingOneOfTwoValuesLeavesTheOther) {
  add_ok(zone_, "two", "A", "10.0.0.1");
  add_ok(zone_, "two", "A", "10.0.0.2");
  auto first = records_of(app_->get(zone_page(zone_)).body, "two", "10.0.0.1");
  ASSERT_EQ(first.size(), 1u);
  auto [r, row] = post(zone_, "delete", {{"node_name", "two"}, {"raw_hex", first[0].raw_hex}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), zone_page(zone_));
  EXPECT_EQ(row.action, "dns.delete_record");
  EXPECT_EQ(row.target, zone_ + " two");
  EXPECT_EQ(row.result, "success") << row.detail;
  auto page = app_->get(zone_page(zone_)).body;
  EXPECT_TRUE(records_of(page, "two", "10.0.0.1").empty());
  EXPECT_EQ(records_of(page, "two", "10.0.0.2").size(), 1u);
  EXPECT_EQ(dig("two." + zone_, "A"), "10.0.0.2\n");

  auto [gone, gone_row] = post(zone_, "delete", {{"node_name", "two"}, {"raw_hex", first[0].raw_hex}});
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone_row.result, "failure");
  EXPECT_EQ(gone_row.detail.rfind("Failed to delete record: LDAP operation result: rc=16 ", 0), 0u) << gone_row.detail;
  EXPECT_NE(gone.body.find("alert alert-danger"), std::string::npos);
}

TEST_F(DnsRecordsOnTheTestDc, RefusalsReachThePageAndTheAuditLog) {
  struct Case {
    std::string node, type, value, error;
  };
  const std::vector<Case> cases = {
      {"n1", "A", "010.0.0.1", "Invalid IPv4: 010.0.0.1"},
      {"n1", "A", " 10.0.0.1", "Invalid IPv4:  10.0.0.1"},
      {"n1", "AAAA", "1::2::3", "Invalid IPv6: 1::2::3"},
      {"n1", "MX", "10", "MX format: <priority> <hostname>"},
      {"n1", "a", "10.0.0.1", "Unsupported type: a"},
      {"n1", "CNAME", "@", "Target name is empty"},
      {"n1", "NS", ".", "Target name is empty"},
      {"n1", "PTR", "", "Target name is empty"},
      {"n1", "MX", "10 ", "Target name is empty"},
      {"n1", "MX", "0 @", "Target name is empty"},
  };
  for (const auto& c : cases) {
    auto [r, row] = post(zone_, "add", {{"node_name", c.node}, {"record_type", c.type}, {"value", c.value}, {"ttl", "60"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(row.target, fmt::format("{} {} {} ({})", zone_, c.node, c.type, c.value));
    EXPECT_EQ(row.result, "failure");
    EXPECT_EQ(row.detail, c.error);
    EXPECT_NE(r.body.find("<i class=\"bi bi-exclamation-triangle\"></i> " + html_escape(c.error)), std::string::npos) << c.error;
    EXPECT_NE(r.body.find("<th>Type</th>"), std::string::npos);
    EXPECT_TRUE(shown_records(r.body).empty());
  }
  auto [bad_hex, bad_row] = post(zone_, "delete", {{"node_name", "@"}, {"raw_hex", "abc"}});
  EXPECT_EQ(bad_row.detail, "Invalid record data");
  EXPECT_EQ(bad_row.target, zone_ + " @");
  const std::string missing = "nope-" + zone_;
  auto mark = app_->audit_mark();
  auto nowhere = app_->post(zone_page(missing) + "/add", {{"node_name", "a"}, {"record_type", "A"}, {"value", "10.0.0.1"}, {"ttl", "1"}});
  EXPECT_NE(nowhere.body.find(html_escape("Zone '" + missing + "' not found")), std::string::npos);
  EXPECT_EQ(app_->audit_since(mark).size(), 1u);

  // The router refuses a TTL that is no unsigned number; nothing is audited.
  mark = app_->audit_mark();
  for (const char* ttl : {"-1", "", "4294967296", "60s"})
    EXPECT_EQ(app_->post(zone_page(zone_) + "/add", {{"node_name", "a"}, {"record_type", "A"}, {"value", "10.0.0.1"}, {"ttl", ttl}}).status, 422) << ttl;
  EXPECT_TRUE(app_->audit_since(mark).empty());

  // "+5" is 5 seconds; the null MX "0 ." is taken and served.
  add_ok(zone_, "plus", "A", "10.0.0.5", "+5");
  add_ok(zone_, "@", "MX", "0 .", "60");
  auto page = app_->get(zone_page(zone_)).body;
  auto plus = records_of(page, "plus", "10.0.0.5");
  ASSERT_EQ(plus.size(), 1u);
  EXPECT_TRUE(plus[0].has(">5s<")) << plus[0].row;
  EXPECT_EQ(records_of(page, "@", "0 .").size(), 1u);
  EXPECT_EQ(dig(zone_, "MX"), "0 .\n");
  for (const auto& r : shown_records(page)) EXPECT_FALSE(r.has(">n1</code>")) << r.row;  // no refusal wrote anything
}

TEST_F(DnsRecordsOnTheTestDc, ATombstonedNodeIsNotListed) {
  add_ok(zone_, "tomb", "A", "10.0.0.9");
  add_ok(zone_, "live", "A", "10.0.0.8");
  std::vector<ldap::Mod> mods;
  mods.push_back(directory::replace_one("dNSTombstoned", "TRUE"));
  ASSERT_EQ(modify_node("tomb", std::move(mods)), "ok");
  auto page = app_->get(zone_page(zone_)).body;
  EXPECT_TRUE(records_of(page, "tomb", "10.0.0.9").empty());
  EXPECT_EQ(records_of(page, "live", "10.0.0.8").size(), 1u);
}

// A name whose last record went away (dynamic update, aging, the DC's own tools) is kept as a
// tombstone: one type-0 value holding the time of the deletion, and dNSTombstoned TRUE. A record
// added to it through the page brings the name back.
TEST_F(DnsRecordsOnTheTestDc, ARecordAddedToATombstonedNameIsServed) {
  add_ok(zone_, "back", "A", "10.0.0.7");
  ASSERT_EQ(dig("back." + zone_, "A"), "10.0.0.7\n");
  ASSERT_EQ(tombstone("back"), "ok");
  ASSERT_EQ(dig_status("back." + zone_, "A"), "NXDOMAIN");
  EXPECT_TRUE(records_of(app_->get(zone_page(zone_)).body, "back", "10.0.0.7").empty());

  add_ok(zone_, "back", "A", "10.0.0.6");
  EXPECT_EQ(dig("back." + zone_, "A"), "10.0.0.6\n");
  auto page = app_->get(zone_page(zone_)).body;
  EXPECT_EQ(records_of(page, "back", "10.0.0.6").size(), 1u);
  EXPECT_TRUE(records_of(page, "back", "10.0.0.7").empty());

  // The revived name is a live one again: a second record goes beside the first.
  add_ok(zone_, "back", "A", "10.0.0.5");
  EXPECT_EQ(records_of(app_->get(zone_page(zone_)).body, "back", "10.0.0.6").size(), 1u);
  const std::string both = dig("back." + zone_, "A");
  EXPECT_NE(both.find("10.0.0.6\n"), std::string::npos) << both;
  EXPECT_NE(both.find("10.0.0.5\n"), std::string::npos) << both;
}

// Deleting the last record of a name leaves it as the DC's own tools do, a tombstone: neither
// listed nor served, and a record added to it afterwards (the usual way of changing a name's one
// record) is written and served, not refused as a name whose records cannot be read.
TEST_F(DnsRecordsOnTheTestDc, ANameWhoseLastRecordWasDeletedTakesANewOne) {
  add_ok(zone_, "swap", "A", "10.0.1.1");
  auto held = records_of(app_->get(zone_page(zone_)).body, "swap", "10.0.1.1");
  ASSERT_EQ(held.size(), 1u);
  auto [r, row] = post(zone_, "delete", {{"node_name", "swap"}, {"raw_hex", held[0].raw_hex}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(row.result, "success") << row.detail;
  EXPECT_TRUE(records_of(app_->get(zone_page(zone_)).body, "swap", "10.0.1.1").empty());
  EXPECT_EQ(dig_status("swap." + zone_, "A"), "NXDOMAIN");
  auto node = test::ldapsearch(*dc_, node_dn("swap"), "base", "(objectClass=*)", {"dNSTombstoned"});
  ASSERT_EQ(node.size(), 1u);
  EXPECT_EQ(node[0].first("dNSTombstoned"), "TRUE");

  add_ok(zone_, "swap", "A", "10.0.1.2");
  EXPECT_EQ(dig("swap." + zone_, "A"), "10.0.1.2\n");
  EXPECT_EQ(records_of(app_->get(zone_page(zone_)).body, "swap", "10.0.1.2").size(), 1u);
}

// RFC 1034 3.6.2: a CNAME shares its name with no other data. A record beside a CNAME, a CNAME
// beside a record and a second CNAME are each refused with nothing written, and the DC's DNS
// goes on answering both names with what they held. A tombstoned name's records do not count.
TEST_F(DnsRecordsOnTheTestDc, ACnameSharesItsNameWithNoOtherRecord) {
  const std::string target = "www." + zone_;
  add_ok(zone_, "www", "A", "10.0.0.4");
  add_ok(zone_, "alias", "CNAME", target);
  add_ok(zone_, "host", "A", "10.0.0.3");
  struct Case {
    std::string node, type, value;
  };
  const std::vector<Case> cases = {
      {"alias", "A", "10.0.0.1"},
      {"alias", "TXT", "beside"},
      {"alias", "CNAME", "other." + zone_},
      {"host", "CNAME", target},
  };
  const std::string shared = "A CNAME cannot share its name with other records";
  for (const auto& c : cases) {
    auto [r, row] = post(zone_, "add", {{"node_name", c.node}, {"record_type", c.type}, {"value", c.value}, {"ttl", "60"}});
    EXPECT_EQ(r.status, 200) << c.node << " " << c.type;
    EXPECT_EQ(row.target, fmt::format("{} {} {} ({})", zone_, c.node, c.type, c.value));
    EXPECT_EQ(row.result, "failure") << c.node << " " << c.type;
    EXPECT_EQ(row.detail, shared);
    EXPECT_NE(r.body.find("<i class=\"bi bi-exclamation-triangle\"></i> " + shared), std::string::npos);
  }
  EXPECT_EQ(dig_status("alias." + zone_, "A"), "NOERROR");
  EXPECT_EQ(dig("alias." + zone_, "CNAME"), target + ".\n");
  EXPECT_EQ(dig_status("host." + zone_, "A"), "NOERROR");
  EXPECT_EQ(dig("host." + zone_, "A"), "10.0.0.3\n");
  auto page = app_->get(zone_page(zone_)).body;
  std::size_t alias_rows = 0, host_rows = 0;
  for (const auto& r : shown_records(page)) {
    if (r.has("<code class=\"text-body\">alias</code>")) ++alias_rows;
    if (r.has("<code class=\"text-body\">host</code>")) ++host_rows;
  }
  EXPECT_EQ(alias_rows, 1u);
  EXPECT_EQ(host_rows, 1u);

  // A tombstoned name that held a record: a CNAME added there stands alone and is served.
  add_ok(zone_, "tomb", "A", "10.0.0.9");
  std::vector<ldap::Mod> mods;
  mods.push_back(directory::replace_one("dNSTombstoned", "TRUE"));
  ASSERT_EQ(modify_node("tomb", std::move(mods)), "ok");
  add_ok(zone_, "tomb", "CNAME", target);
  EXPECT_EQ(dig("tomb." + zone_, "CNAME"), target + ".\n");
  EXPECT_EQ(dig_status("tomb." + zone_, "A"), "NOERROR");
}

// A node name that ends in a dot (or is only dots) is refused and nothing is written; the DC
// would store it and never serve it. "@" stays the apex.
TEST_F(DnsRecordsOnTheTestDc, ANodeNameEndingInADotIsRefused) {
  for (const std::string node : {"dotted.", "..."}) {
    auto [r, row] = post(zone_, "add", {{"node_name", node}, {"record_type", "A"}, {"value", "10.0.0.1"}, {"ttl", "60"}});
    EXPECT_EQ(r.status, 200) << node;
    EXPECT_EQ(row.target, fmt::format("{} {} A (10.0.0.1)", zone_, node));
    EXPECT_EQ(row.result, "failure") << node;
    EXPECT_EQ(row.detail, "Node name must not end with a dot");
    EXPECT_NE(r.body.find("<i class=\"bi bi-exclamation-triangle\"></i> Node name must not end with a dot"),
              std::string::npos);
    EXPECT_TRUE(test::ldapsearch(*dc_, "DC=DomainDnsZones," + dc_->base_dn, "sub",
                                 "(&(objectClass=dnsNode)(dc=" + node + "))", {"dc"})
                    .empty())
        << node;
  }
  EXPECT_EQ(dig_status("dotted." + zone_, "A"), "NXDOMAIN");
  add_ok(zone_, "@", "TXT", "apex");
  EXPECT_NE(dig(zone_, "TXT").find("\"apex\""), std::string::npos);
}


// Two administrators add an A record each, at the same moment, to a name whose last record
// went away (a tombstone): both records are kept and served, or one of them is refused as
// changed meanwhile, never both audited as added with one of them gone.
TEST_F(DnsRecordsOnTheTestDc, TwoRecordsAddedAtOnceToATombstonedNameAreBothKept) {
  add_ok(zone_, "both", "A", "10.0.0.1");
  const int rounds = 20;
  int lost = 0, refused = 0;
  for (int i = 0; i < rounds; ++i) {
    ASSERT_EQ(tombstone("both"), "ok");
    const std::string first = fmt::format("10.1.{}.1", i), second = fmt::format("10.1.{}.2", i);
    const int64_t mark = app_->audit_mark();
    auto add = [&](const std::string& address) {
      app_->post(zone_page(zone_) + "/add", {{"node_name", "both"}, {"record_type", "A"}, {"value", address}, {"ttl", "60"}});
    };
    std::thread other(add, second);
    add(first);
    other.join();
    const std::string served = dig("both." + zone_, "A");
    for (const auto& row : app_->audit_since(mark)) {
      EXPECT_EQ(row.action, "dns.add_record");
      const std::string address = row.target.substr(row.target.find('(') + 1, row.target.find(')') - row.target.find('(') - 1);
      if (row.result != "success") {
        ++refused;
        EXPECT_NE(row.detail.find("' changed meanwhile; try again"), std::string::npos) << row.detail;
        continue;
      }
      if (served.find(address + "\n") == std::string::npos) ++lost;
    }
  }
  std::cout << fmt::format("tombstoned name: an added record lost in {} of {} adds ({} refused as changed)\n", lost,
                           2 * rounds, refused);
  EXPECT_EQ(lost, 0);
}

// Two administrators at the same moment, 20 rounds on a new name each: one deletes the name's
// only record while the other adds a second one. Whichever way the name ends, every record
// whose row says added is listed and served, and every record whose row says deleted is gone.
TEST_F(DnsRecordsOnTheTestDc, ALastRecordDeletedWhileAnotherIsAddedHidesNoRecord) {
  const int rounds = 20;
  int wrong = 0, refused = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string node = fmt::format("last{}", i), old_ip = fmt::format("10.3.{}.1", i),
                      new_ip = fmt::format("10.3.{}.2", i);
    add_ok(zone_, node, "A", old_ip, "60");
    const int64_t mark = app_->audit_mark();
    post_together("delete", delete_a(node, old_ip), "add", add_a(node, new_ip));
    const std::string served = dig(node + "." + zone_, "A");
    const auto listed = records_of(app_->get(zone_page(zone_)).body, node, new_ip);
    bool ok = true;
    for (const auto& row : app_->audit_since(mark)) {
      if (row.result != "success") {
        ++refused;
        ok = false;
        ADD_FAILURE() << row.action << ": " << row.detail;
      } else if (row.action == "dns.add_record") {
        ok = ok && served.find(new_ip + "\n") != std::string::npos && listed.size() == 1;
      } else {
        ok = ok && served.find(old_ip + "\n") == std::string::npos;
      }
    }
    if (!ok) ++wrong;
  }
  std::cout << fmt::format("last record deleted beside an add: {} of {} rounds wrong ({} refused)\n", wrong, rounds,
                           refused);
  EXPECT_EQ(wrong, 0);
}

// A name holding two records, each deleted by another administrator at the same moment, 20
// rounds: the name ends as a last-record delete leaves it (not served, not listed), never live
// without records, and a record added to it afterwards is written and served.
TEST_F(DnsRecordsOnTheTestDc, TwoDeletesAtOnceLeaveNoLiveEmptyName) {
  const int rounds = 20;
  int wrong = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string node = fmt::format("pair{}", i), first = fmt::format("10.4.{}.1", i),
                      second = fmt::format("10.4.{}.2", i);
    add_ok(zone_, node, "A", first, "60");
    add_ok(zone_, node, "A", second, "60");
    const int64_t mark = app_->audit_mark();
    post_together("delete", delete_a(node, first), "delete", delete_a(node, second));
    bool ok = true;
    for (const auto& row : app_->audit_since(mark)) ok = ok && row.result == "success";
    auto held = test::ldapsearch(*dc_, node_dn(node), "base", "(objectClass=*)", {"dNSTombstoned", "dnsRecord"});
    ok = ok && held.size() == 1 && held[0].first("dNSTombstoned") == "TRUE";
    ok = ok && dig_status(node + "." + zone_, "A") == "NXDOMAIN";
    if (!ok) ++wrong;
    add_ok(zone_, node, "A", fmt::format("10.4.{}.3", i), "60");
    EXPECT_EQ(dig(node + "." + zone_, "A"), fmt::format("10.4.{}.3\n", i));
  }
  std::cout << fmt::format("two deletes at once: {} of {} rounds left the name wrong\n", wrong, rounds);
  EXPECT_EQ(wrong, 0);
}

// Two administrators add a record each to a name the zone does not hold yet, 20 rounds: the one
// whose creation of the node loses adds its record to the node the other made; both are served.
TEST_F(DnsRecordsOnTheTestDc, TwoAddsAtOnceToANewNameBothLand) {
  const int rounds = 20;
  int wrong = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string node = fmt::format("new{}", i), first = fmt::format("10.5.{}.1", i),
                      second = fmt::format("10.5.{}.2", i);
    const int64_t mark = app_->audit_mark();
    post_together("add", add_a(node, first), "add", add_a(node, second));
    const std::string served = dig(node + "." + zone_, "A");
    bool ok = served.find(first + "\n") != std::string::npos && served.find(second + "\n") != std::string::npos;
    for (const auto& row : app_->audit_since(mark)) {
      if (row.result == "success") continue;
      ok = false;
      ADD_FAILURE() << row.detail;
    }
    if (!ok) ++wrong;
  }
  std::cout << fmt::format("two adds to a new name: {} of {} rounds wrong\n", wrong, rounds);
  EXPECT_EQ(wrong, 0);
}

// Another tool writing at the same moment as the page, aimed across the page's change a step
// further each round (10 rounds each): ldapmodify adding a record to a name whose last record the
// page deletes, and ldapmodify tombstoning a name (as the DC does) to which the page adds a
// record. In each round where ldapmodify's write was done before the page answered, every record
// that ldapmodify stored and every one the page added that is stored is served and listed (none
// lies under a tombstone), and every one the page audited as deleted is gone. (A write after the
// answer is the other tool's own; so is a replace of the whole value set that lands after the
// page's add.)
TEST_F(DnsRecordsOnTheTestDc, ASecondWriterBesideTheLastRecordsDeleteOrAnAdd) {
  using std::chrono::milliseconds;
  const int rounds = 10;
  auto value_b64 = [](const std::string& ip) { return base64_encode(*directory::record_parser("A", ip, 60)); };
  auto timed = [&](const std::function<void()>& change) {
    const auto t0 = std::chrono::steady_clock::now();
    change();
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0);
  };
  int wrong = 0, overlapped = 0;
  for (const bool page_deletes : {true, false}) {
    milliseconds change{0};
    for (int i = 0; i < rounds; ++i) {
      const std::string node = fmt::format("{}{}", page_deletes ? "outdel" : "outadd", i);
      const std::string mine = fmt::format("10.7.{}.1", i), theirs = fmt::format("10.7.{}.2", i);
      add_ok(zone_, node, "A", mine, "60");
      test::PrimedLdapmodify primed(*dc_);
      std::string ldif = fmt::format("dn: {}\nchangetype: modify\n", node_dn(node));
      if (page_deletes) {
        ldif += fmt::format("add: dnsRecord\ndnsRecord:: {}\n", value_b64(theirs));
      } else {
        const std::string tombstone = directory::build_dns_record(0, 0, 0, std::string(8, '\x01'));
        ldif += fmt::format("replace: dnsRecord\ndnsRecord:: {}\n-\nreplace: dNSTombstoned\ndNSTombstoned: TRUE\n",
                            base64_encode(tombstone));
      }
      const auto aim = change * i / rounds;
      std::chrono::steady_clock::time_point written;
      test::SecondWriter other(aim, [&] {
        primed.send(ldif);
        written = std::chrono::steady_clock::now();
        return true;
      });
      const int64_t mark = app_->audit_mark();
      const auto took = timed([&] {
        if (page_deletes)
          app_->post(zone_page(zone_) + "/delete", delete_a(node, mine));
        else
          app_->post(zone_page(zone_) + "/add", add_a(node, theirs));
      });
      change = std::max(change, took);
      const auto answered = std::chrono::steady_clock::now();
      other.join();
      if (written > answered) continue;
      ++overlapped;
      const std::string served = dig(node + "." + zone_, "A");
      const std::string page = app_->get(zone_page(zone_)).body;
      bool ok = true;
      auto rows = app_->audit_since(mark);
      for (const auto& row : rows) ok = ok && row.result == "success";
      if (page_deletes) {
        // What ldapmodify stored is kept, wherever it landed; the page's record is gone.
        auto held = test::ldapsearch(*dc_, node_dn(node), "base", "(objectClass=*)", {"dnsRecord"});
        bool stored = false;
        for (const auto& v : held.empty() ? std::vector<std::string>{} : held[0].attrs["dnsRecord"])
          stored = stored || v == *directory::record_parser("A", theirs, 60);
        if (stored) ok = ok && served.find(theirs + "\n") != std::string::npos && records_of(page, node, theirs).size() == 1;
        ok = ok && served.find(mine + "\n") == std::string::npos;
      } else {
        // The page's record is stored, served and listed; or ldapmodify's replace, which writes
        // the whole value set, came after the page's add (and before its answer): then the name
        // holds the tombstone alone, as ldapmodify wrote it. A record stored under a tombstone
        // (never served) is the fault.
        auto held =
            test::ldapsearch(*dc_, node_dn(node), "base", "(objectClass=*)", {"dnsRecord", "dNSTombstoned"});
        bool stored = false, tombstoned = false;
        if (!held.empty()) {
          for (const auto& v : held[0].attrs["dnsRecord"])
            stored = stored || v == *directory::record_parser("A", theirs, 60);
          for (const auto& v : held[0].attrs["dNSTombstoned"]) tombstoned = tombstoned || v == "TRUE";
        }
        if (stored)
          ok = ok && served.find(theirs + "\n") != std::string::npos && records_of(page, node, theirs).size() == 1;
        else
          ok = ok && tombstoned;
      }
      if (!ok) {
        ++wrong;
        ADD_FAILURE() << node << ": served " << served << (rows.empty() ? "" : " / " + rows[0].detail);
      }
    }
  }
  std::cout << fmt::format("a second writer beside the page: {} of {} rounds wrong ({} rounds run)\n", wrong,
                           overlapped, 2 * rounds);
  EXPECT_EQ(wrong, 0);
}

// An account that may write dnsRecord on a node but not read it sees the node without records.
// Such a node may hold records all the same (here an A record): an add there is refused with
// nothing written, for a CNAME beside the hidden record would break the name.
TEST_F(DnsRecordsOnTheTestDc, RecordsTheAccountCannotReadRefuseAnAdd) {
  add_ok(zone_, "hidden", "A", "10.0.0.2");
  auto limited = node_writer("hidden", false);
  for (const auto& [type, value] : std::vector<std::pair<std::string, std::string>>{{"CNAME", "www." + zone_},
                                                                                    {"A", "10.0.0.3"}}) {
    const int64_t mark = limited->audit_mark();
    auto r = limited->post(zone_page(zone_) + "/add",
                          {{"node_name", "hidden"}, {"record_type", type}, {"value", value}, {"ttl", "60"}});
    EXPECT_EQ(r.status, 200) << type;
    auto rows = limited->audit_since(mark);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, "failure") << type;
    EXPECT_EQ(rows[0].detail, "the records of 'hidden' cannot be read by this account");
  }
  auto held = test::ldapsearch(*dc_, node_dn("hidden"), "base", "(objectClass=*)", {"dnsRecord"});
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].attrs["dnsRecord"].size(), 1u);
  EXPECT_EQ(dig("hidden." + zone_, "A"), "10.0.0.2\n");
}

// A name left live with no records by another tool (here ldapmodify) takes an add again: by the
// domain's Administrator, and by an account that may write the node's records and read them.
TEST_F(DnsRecordsOnTheTestDc, ALiveNameWithoutRecordsTakesAnAdd) {
  for (const std::string node : {"emptied", "emptied2"}) {
    add_ok(zone_, node, "A", "10.0.6.1");
    auto [cleared, out] = test::ldapmodify(*dc_, fmt::format("dn: {}\nchangetype: modify\ndelete: dnsRecord\n", node_dn(node)));
    ASSERT_EQ(cleared, 0) << out;
    auto left = test::ldapsearch(*dc_, node_dn(node), "base", "(objectClass=*)", {"dNSTombstoned", "dnsRecord"});
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(left[0].attrs["dnsRecord"].empty());
    ASSERT_NE(left[0].first("dNSTombstoned"), "TRUE");
  }
  add_ok(zone_, "emptied", "A", "10.0.6.2");
  EXPECT_EQ(dig("emptied." + zone_, "A"), "10.0.6.2\n");
  EXPECT_EQ(records_of(app_->get(zone_page(zone_)).body, "emptied", "10.0.6.2").size(), 1u);

  auto limited = node_writer("emptied2", true);
  const int64_t mark = limited->audit_mark();
  auto r = limited->post(zone_page(zone_) + "/add",
                         {{"node_name", "emptied2"}, {"record_type", "CNAME"}, {"value", "www." + zone_}, {"ttl", "60"}});
  EXPECT_EQ(r.status, 303);
  auto rows = limited->audit_since(mark);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, "success") << rows[0].detail;
  EXPECT_EQ(dig("emptied2." + zone_, "CNAME"), "www." + zone_ + ".\n");
}

// Node names are DNS names: no empty label, no label over 63 bytes, at most 253 bytes with
// the zone. Each refusal writes nothing; a record on a bad node made elsewhere can still be
// deleted.
TEST_F(DnsRecordsOnTheTestDc, ANodeNameThatIsNoDnsNameIsRefused) {
  const std::string refused = "Node name is not a valid DNS name";
  // The zone is "rec-xxxxxx.test" (15 bytes): a 237-byte node name makes 253 with it.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(253 - zone_.size() - 1 - 192, 'd');
  struct Case {
    std::string node, outcome;
  };
  const std::vector<Case> cases = {{".x", refused},           {"a..b", refused},          {std::string(64, 'l'), refused},
                                   {longest + "d", refused},  {std::string(63, 'l'), ""}, {longest, ""}};
  for (const auto& c : cases) {
    auto [r, row] = post(zone_, "add", {{"node_name", c.node}, {"record_type", "A"}, {"value", "10.0.0.1"}, {"ttl", "60"}});
    if (c.outcome.empty()) {
      EXPECT_EQ(row.result, "success") << c.node << ": " << row.detail;
      continue;
    }
    EXPECT_EQ(r.status, 200) << c.node;
    EXPECT_EQ(row.result, "failure") << c.node;
    EXPECT_EQ(row.detail, refused) << c.node;
    EXPECT_NE(r.body.find("<i class=\"bi bi-exclamation-triangle\"></i> " + refused), std::string::npos);
    EXPECT_TRUE(test::ldapsearch(*dc_, "DC=" + zone_ + ",CN=MicrosoftDNS,DC=DomainDnsZones," + dc_->base_dn, "one",
                                 "(dc=" + c.node + ")", {"dc"})
                    .empty())
        << c.node;
  }
  // A bad node written by another tool: its record goes through the page all the same.
  const std::string value = directory::build_dns_record(directory::dns_type::kA, 0, 60, std::string{10, 0, 0, 7});
  auto [added, out] = test::ldapmodify(*dc_, fmt::format("dn: {}\nobjectClass: top\nobjectClass: dnsNode\ndc: a..b\n"
                                                          "dnsRecord:: {}\n", node_dn("a..b"), base64_encode(value)), true);
  ASSERT_EQ(added, 0) << out;
  auto [r, row] = post(zone_, "delete", {{"node_name", "a..b"}, {"raw_hex", directory::hex_string(value)}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(row.result, "success") << row.detail;
}

}  // namespace
}  // namespace dorvane::pages
