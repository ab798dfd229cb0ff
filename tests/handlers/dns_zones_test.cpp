// The DNS zones page and its two changes through a running app: against a scripted directory
// for what must not reach the directory at all, and against the test DC for creating, listing
// and deleting forward and reverse zones with the guards holding, each outcome audited once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/directory_page_test.hpp"
#include "support/loopback.hpp"
#include "support/testdc.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"

namespace dorvane::pages {
namespace {

using namespace dorvane::test::directory_pages;
using dorvane::test::html_escape;

// The notice of a deletion, as the page shows it (its blanks pass through HTML unchanged).
std::string deleted_notice(const std::string& zone, int nodes) {
  // The page is searched for this text as one exact string, so the 18 blanks between the two
  // sentences must match the page's markup to the character. The zone is passed twice because both
  // sentences name it.
  return fmt::format("Zone {} and its {} node(s) removed from the directory.{}The DNS server keeps answering for {} "
                     "until samba is restarted on each DC.",
                     zone, nodes, std::string(18, ' '), zone);
}

// The three escaped bytes are the UTF-8 form of a dash. The blank after them also ends the last
// hex escape, which would otherwise take in any hex digit that followed.
std::string created_notice(const std::string& zone) {
  return "Zone " + zone +
         " created. This DC serves it immediately and the others follow within seconds, as replication catches up "
         "\xE2\x80\x94 no restart needed.";
}

// --- Against a scripted directory ------------------------------------------------------------

TEST(DnsZoneRoutes, ANetworkThatIsNotOneIsRefusedWithoutAConnectionForTheChange) {
  FakeLdapServer server(dc_of(kBase));
  FakeDirectoryApp f(server);
  // Each input breaks the network form differently: 300 is above an octet's 255, /12 does not end
  // on an octet boundary, and +24 puts a sign on the prefix length. The blanks around 300.1.1
  // check that trimming comes before the message and the audit target are built.
  for (const char* typed : {"10.1/24", " 300.1.1 ", "10.0.0.0/12", "branch.test", "192.168.10.0/+24"}) {
    auto mark = f.app.audit_mark();
    const int connections = server.connections();
    // An empty reverse field still asks for a reverse zone: branch.test is refused here as a
    // network, not taken as a forward name.
    auto page = f.app.post(f.app.base() + "/dns-zones/new", {{"zone", typed}, {"reverse", ""}});
    EXPECT_EQ(page.status, 200);
    const std::string trimmed = trim_unicode(typed);
    const std::string message = "'" + trimmed + "' is not an IPv4 network. Use 192.168.10, or 192.168.10.0/24.";
    // The page holds the message HTML-escaped, quotes included, while the audit detail below is
    // compared with the raw text.
    EXPECT_NE(page.body.find(html_escape(message)), std::string::npos) << typed;
    auto rows = f.app.audit_since(mark);
    // This stops the test on a wrong count, since the lines below index the first row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "dns.zone_create");
    EXPECT_EQ(rows[0].target, trimmed);
    EXPECT_EQ(rows[0].result, "failure");
    EXPECT_EQ(rows[0].detail, message);
    EXPECT_EQ(server.connections(), connections + 1) << typed;  // the page's listing only
  }
  // The request log covers all five inputs, so one pass at the end shows that no add was ever
  // sent.
  for (const auto& r : server.requests()) EXPECT_NE(r.op, ldap::op::kAddRequest);
}

TEST(DnsZoneRoutes, AGivenErrorWinsOverTheListingsConnectionFailure) {
  FakeLdapServer server;
  FakeDirectoryApp f(server);
  // Every server row is pointed at a free local port, so the listing's connection is refused
  // instead of reaching the scripted server.
  f.app.app().query("UPDATE servers SET ldap_url = 'ldap://127.0.0.1:" + std::to_string(test::free_port()) + "'");
  auto page = f.app.get(f.app.base() + "/dns");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Connection failed: "), std::string::npos);
  // A failed listing must not read as a domain without zones, though the table head is still
  // drawn.
  EXPECT_EQ(page.body.find("No DNS zones found"), std::string::npos);
  EXPECT_NE(page.body.find("<th>Zone Name</th>"), std::string::npos);

  // The listing still cannot connect here, so both errors arise in one request, and the page must
  // show the one about the typed network.
  page = f.app.post(f.app.base() + "/dns-zones/new", {{"zone", "1.2.3.4.5"}, {"reverse", "1"}});
  EXPECT_NE(page.body.find("is not an IPv4 network"), std::string::npos);
  EXPECT_EQ(page.body.find("Connection failed: "), std::string::npos);

  // Missing servers go home unaudited; a body without `zone` is the router's.
  auto mark = f.app.audit_mark();
  // An id 100 above the app's own server stands for a server that does not exist.
  const std::string other = "/servers/" + std::to_string(f.app.server_id() + 100);
  for (auto r : {f.app.get(other + "/dns"), f.app.post(other + "/dns-zones/new", {{"zone", "a.test"}}),
                 f.app.post(other + "/dns-zones/a.test/delete")}) {
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/");
  }
  EXPECT_EQ(f.app.post(f.app.base() + "/dns-zones/new", {{"reverse", "1"}}).status, 422);
  // A repeated zone is refused like a missing one, so neither value is silently picked.
  EXPECT_EQ(f.app.post(f.app.base() + "/dns-zones/new", {{"zone", "a.test"}, {"zone", "b.test"}}).status, 422);
  EXPECT_TRUE(f.app.audit_since(mark).empty());
}

// --- Against the test DC ---------------------------------------------------------------------

class DnsZonesOnTheTestDc : public AppOnTheTestDc {
 protected:
  void SetUp() override {
    AppOnTheTestDc::SetUp();
    // A skip in the base set-up only returns from that function, so it has to be checked here
    // before going on.
    if (IsSkipped()) return;
    std::random_device rd;
    tag_ = test::unique_suffix();
    // The remainder is 0 to 249, so adding 1 gives 1 to 250, a valid octet that is never 0 or 255.
    octet_ = std::to_string(rd() % 250 + 1);
  }
  void TearDown() override {
    // Removes whatever a test left behind, without checking the replies. After a skipped set-up
    // the list is empty and the app is not touched.
    for (const auto& zone : created_) app_->post(app_->base() + "/dns-zones/" + urlencode_strict(zone) + "/delete");
  }
  // Asks the DC through samba-tool, independently of the app's page. The output is lowercased, so
  // names searched for in it must be lowercase too.
  std::string zonelist() { return to_lower_unicode(test::samba_tool(*dc_, {"dns", "zonelist", dc_->ip, "-U", "Administrator%" + dc_->bind_password}).second); }
  // Matches the whole table cell, because a notice on the same page can also contain the zone's
  // name.
  bool listed(const std::string& page, const std::string& zone) {
    return page.find("<span class=\"fw-medium font-monospace\">" + zone + "</span>") != std::string::npos;
  }
  // Posts one change and gives its page and its one audit row.
  std::pair<std::string, AuditRow> change(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    auto mark = app_->audit_mark();
    auto r = app_->post(path, fields);
    EXPECT_EQ(r.status, 200);
    auto rows = app_->audit_since(mark);
    EXPECT_EQ(rows.size(), 1u) << path;
    // With no audit row an empty one is returned, so the caller's comparisons fail instead of
    // reading past the end.
    return {r.body, rows.empty() ? AuditRow{} : rows.back()};
  }

  std::string tag_, octet_;
  std::vector<std::string> created_;
};

TEST_F(DnsZonesOnTheTestDc, CreateListAndDeleteForwardAndReverseZones) {
  struct Case {
    std::string typed;
    bool reverse;
    std::string zone;
  };
  const std::vector<Case> cases = {
      {" Branch-" + tag_ + ".TEST ", false, "branch-" + tag_ + ".test"},
      {"192.168." + octet_, true, octet_ + ".168.192.in-addr.arpa"},
      {"10." + octet_ + ".0.0/16", true, octet_ + ".10.in-addr.arpa"},
  };
  for (const auto& c : cases) {
    // Recorded before the request, so a zone is cleaned up even when the checks after its creation
    // fail.
    created_.push_back(c.zone);
    std::vector<std::pair<std::string, std::string>> fields{{"zone", c.typed}};
    if (c.reverse) fields.emplace_back("reverse", "1");
    auto [page, row] = change(app_->base() + "/dns-zones/new", fields);
    EXPECT_EQ(row.action, "dns.zone_create");
    EXPECT_EQ(row.target, c.zone);
    EXPECT_EQ(row.result, "success") << row.detail;
    EXPECT_NE(page.find(created_notice(c.zone)), std::string::npos) << c.zone;
    EXPECT_EQ(page.find("alert-danger"), std::string::npos);
    EXPECT_TRUE(listed(page, c.zone)) << c.zone;
    // The zone is deletable, the domain's own zone is not.
    EXPECT_NE(page.find("/dns-zones/" + urlencode_strict(c.zone) + "/delete"), std::string::npos);
    EXPECT_EQ(page.find("/dns-zones/" + urlencode_strict(dc_->dns_domain) + "/delete"), std::string::npos);
  }
  auto list = zonelist();
  for (const auto& c : cases) EXPECT_NE(list.find(c.zone), std::string::npos) << c.zone;

  for (const auto& c : cases) {
    auto [page, row] = change(app_->base() + "/dns-zones/" + urlencode_strict(c.zone) + "/delete");
    EXPECT_EQ(row.action, "dns.zone_delete");
    EXPECT_EQ(row.target, c.zone);
    EXPECT_EQ(row.result, "success") << row.detail;
    EXPECT_NE(page.find(deleted_notice(c.zone, 1)), std::string::npos) << c.zone;  // the apex
    EXPECT_FALSE(listed(page, c.zone));
  }
  // All zones are deleted by now, so the tear-down has nothing to repeat.
  created_.clear();
  list = zonelist();
  for (const auto& c : cases) EXPECT_EQ(list.find(c.zone), std::string::npos) << c.zone;
}

TEST_F(DnsZonesOnTheTestDc, TheGuardsHoldAndNothingIsDeleted) {
  const std::string domain = dc_->dns_domain;
  const std::string upper = to_upper_unicode(domain);
  struct Case {
    std::string zone, error;
  };
  // The uppercase domain shows that the guard ignores case while the error and audit target keep
  // the spelling sent. RootDNSServers has no dot and is stopped by the name check.
  const std::vector<Case> cases = {
      {upper, "'" + upper + "' is the domain's own zone and cannot be deleted from Dorvane"},
      {"_msdcs." + domain, "'_msdcs." + domain + "' is an internal zone and cannot be deleted"},
      {"RootDNSServers", "Zone name must be fully qualified, for example example.com"},
  };
  const std::string before = zonelist();
  for (const auto& c : cases) {
    auto [page, row] = change(app_->base() + "/dns-zones/" + urlencode_strict(c.zone) + "/delete");
    EXPECT_EQ(row.action, "dns.zone_delete");
    EXPECT_EQ(row.target, c.zone);
    EXPECT_EQ(row.result, "failure");
    EXPECT_EQ(row.detail, c.error);
    EXPECT_NE(page.find("alert alert-danger"), std::string::npos);
    EXPECT_TRUE(listed(page, to_lower_unicode(domain)) || listed(page, domain));
  }
  const std::string after = zonelist();
  for (const auto& name : {to_lower_unicode(domain), "_msdcs." + to_lower_unicode(domain)}) {
    // Finding the names beforehand gives the second search its meaning: they were there and still
    // are.
    EXPECT_NE(before.find(name), std::string::npos) << name;
    EXPECT_NE(after.find(name), std::string::npos) << name;
  }
}

TEST_F(DnsZonesOnTheTestDc, AnInternalLookingZoneIsCreatedButNotListed) {
  const std::string zone = "_x" + tag_ + ".test";
  created_.push_back(zone);
  auto [page, row] = change(app_->base() + "/dns-zones/new", {{"zone", zone}});
  EXPECT_EQ(row.result, "success") << row.detail;
  EXPECT_NE(page.find(created_notice(zone)), std::string::npos);
  // The notice itself names the zone, so the search includes the closing tag to look at table
  // cells only.
  EXPECT_EQ(page.find(zone + "</span>"), std::string::npos);
  EXPECT_NE(zonelist().find(zone), std::string::npos);
}

}  // namespace
}  // namespace dorvane::pages
