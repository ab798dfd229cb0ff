// The records of a zone: reading node entries into rows, the node order, and against a scripted
// directory what the node search asks and how its answers become nodes, and the requests of
// adding and deleting one record value.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "directory/ad_constants.hpp"
#include "directory/dns_record_format.hpp"
#include "directory/dns_records.hpp"
#include "ldap/messages.hpp"
#include "support/scripted_directory.hpp"
#include "support/security_descriptor_bytes.hpp"
#include "util/text.hpp"

namespace dorvane::directory {
namespace {

using namespace test::scripted_directory;

const std::string kBase = "DC=x,DC=test";
const std::string kZoneDn = "DC=z.test,CN=MicrosoftDNS,DC=DomainDnsZones," + kBase;

Entry entry(std::string dn, AttrValues text, AttrValues bytes = {}) {
  return Entry{std::move(dn), std::move(text), std::move(bytes)};
}

TEST(ReadDnsNodes, DecodesStoredValuesWhereverTheClientFiledThem) {
  const std::string a = *record_parser("A", "10.0.0.1", 3600);
  const std::string txt = *record_parser("TXT", "plain", 60);
  std::string tombstone = a;
  tombstone[2] = tombstone[3] = '\0';
  const std::string short_value(10, '\x01');

  std::vector<Entry> entries;
  entries.push_back(entry("DC=www", {{"dc", {"www"}}}, {{"dnsRecord", {a, txt}}}));
  entries.push_back(entry("DC=dead", {{"dc", {"dead"}}}, {{"dnsRecord", {tombstone, short_value}}}));
  entries.push_back(entry("DC=none", {{"dc", {"none"}}}));
  entries.push_back(entry("DC=empty", {{"dc", {"empty"}}}, {{"dnsRecord", {}}}));
  entries.push_back(entry("DC=noname", {}, {{"dnsRecord", {a}}}));
  entries.push_back(entry("DC=lower", {{"dc", {"lower"}}}, {{"dnsrecord", {a}}}));
  entries.push_back(entry("DC=other", {{"dc", {"other"}}}, {{"DNSRECORD", {a}}}));
  // A value made only of valid UTF-8 arrives among the text values.
  std::string utf8_value = build_dns_record(dns_type::kTxt, 0, 0x41414141, std::string("\x02hi", 3));
  utf8_value[5] = '\x01';  // the rank byte, which is not read, would otherwise be 0xF0
  ASSERT_TRUE(is_valid_utf8(utf8_value));
  ASSERT_TRUE(record_decoder(utf8_value).has_value());
  entries.push_back(entry("DC=text", {{"dc", {"text"}}, {"dnsRecord", {utf8_value}}}));

  auto rows = read_dns_nodes(std::move(entries));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].name, "www");
  ASSERT_EQ(rows[0].records.size(), 2u);
  EXPECT_EQ(rows[0].records[0].record_type, "A");
  EXPECT_EQ(rows[0].records[0].node_name, "www");
  EXPECT_EQ(rows[0].records[0].raw_hex, hex_string(a));
  EXPECT_EQ(rows[0].records[1].record_type, "TXT");
  EXPECT_EQ(rows[0].records[1].value, "plain");
  EXPECT_EQ(rows[1].name, "dead");
  EXPECT_TRUE(rows[1].records.empty());
  EXPECT_EQ(rows[2].name, "lower");
  ASSERT_EQ(rows[2].records.size(), 1u);
  EXPECT_EQ(rows[3].name, "other");
  ASSERT_EQ(rows[3].records.size(), 1u);
  EXPECT_EQ(rows[4].name, "text");
  ASSERT_EQ(rows[4].records.size(), 1u);
  EXPECT_EQ(rows[4].records[0].value, "hi");
  EXPECT_EQ(rows[4].records[0].ttl, 0x41414141u);
}

TEST(DnsNodeLess, TheApexFirstThenLowerCasedBytes) {
  struct Case {
    std::string a, b;
    bool less;
  };
  const std::vector<Case> cases = {
      {"@", "@", false},   {"@", "a", true},     {"a", "@", false},   {"@", "_x", true}, {"_x", "@", false},
      {"api", "mail", true}, {"mail", "Www", true}, {"Www", "mail", false}, {"WWW", "www", false}, {"www", "WWW", false},
      {"ab", "abc", true}, {"Ä", "b", false},    {"b", "ä", true}};
  for (const auto& c : cases) EXPECT_EQ(dns_node_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

std::string a_record(uint8_t last, uint32_t ttl = 300) {
  return build_dns_record(dns_type::kA, 0, ttl, std::string{10, 0, 0, static_cast<char>(last)});
}

struct ListRun {
  std::string error;
  std::vector<std::string> names;
  std::vector<std::size_t> record_counts;
  std::vector<FakeRequest> sent;
};

// The zone is found in the first container; the node search is answered by `nodes`.
ListRun list(std::function<void(const FakeRequest&, FakeLdapSession&)> nodes) {
  FakeLdapServer server([&](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest && req.dn == "CN=MicrosoftDNS,DC=DomainDnsZones," + kBase) {
      s.entry(req.id, kZoneDn, {{"dc", {"z.test"}}});
      return s.answer(req);
    }
    if (req.op == op::kSearchRequest && req.dn == kZoneDn) return nodes(req, s);
    s.answer(req, 32);
  });
  ListRun run;
  test::on_directory(server, kBase, [&](DirectoryConnection& c) -> asio::awaitable<void> {
    auto r = co_await list_records(c, "z.test");
    if (!r) {
      run.error = r.error();
      co_return;
    }
    for (const auto& n : *r) {
      run.names.push_back(n.name);
      run.record_counts.push_back(n.records.size());
    }
  });
  run.sent = server.requests();
  return run;
}

TEST(ListRecords, NodesInOrderAskedForWithoutTombstones) {
  auto run = list([](const FakeRequest& req, FakeLdapSession& s) {
    for (const char* n : {"mail", "WWW", "Www", "@", "api", "www"}) s.entry(req.id, std::string("DC=") + n + "," + kZoneDn, {{"dc", {n}}, {"dnsRecord", {a_record(1)}}});
    s.answer(req);
  });
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.names, (std::vector<std::string>{"@", "api", "mail", "WWW", "Www", "www"}));
  ASSERT_EQ(run.sent.size(), 2u);
  EXPECT_EQ(run.sent[1].dn, kZoneDn);
  EXPECT_EQ(run.sent[1].scope, 1);
  EXPECT_EQ(run.sent[1].filter, ber_filter("(&(objectClass=dnsNode)(!(dNSTombstoned=TRUE)))"));
  EXPECT_EQ(run.sent[1].attrs, (std::vector<std::string>{"dc", "dnsRecord"}));
}

TEST(ListRecords, NodesWithoutValuesUndecodableValuesAndASizeLimit) {
  auto run = list([](const FakeRequest& req, FakeLdapSession& s) {
    s.entry(req.id, "DC=a," + kZoneDn, {{"dc", {"a"}}});
    s.answer(req);
  });
  EXPECT_EQ(run.error, "");
  EXPECT_TRUE(run.names.empty());

  run = list([](const FakeRequest& req, FakeLdapSession& s) {
    const std::string tombstone = build_dns_record(0, 0, 0, std::string(8, '\0'));
    s.entry(req.id, "DC=a," + kZoneDn, {{"dc", {"a"}}, {"dnsRecord", {tombstone, "short"}}});
    s.answer(req);
  });
  EXPECT_EQ(run.names, std::vector<std::string>{"a"});
  EXPECT_EQ(run.record_counts, std::vector<std::size_t>{0});

  run = list([](const FakeRequest& req, FakeLdapSession& s) {
    s.entry(req.id, "DC=a," + kZoneDn, {{"dc", {"a"}}, {"dnsRecord", {a_record(1)}}});
    s.answer(req, 4, "", "limit");
  });
  EXPECT_EQ(run.error, "LDAP operation result: rc=4 (sizeLimitExceeded), dn: \"\", text: \"limit\"");
}

// The bound account's SID, the one SID of its token (the root DSE's tokenGroups).
const std::string kAccountSid = test::sid_bytes({21, 1, 2, 3, 1104});

// A directory holding the zone and, when `node_exists`, the node, which carries `tombstoned`
// as its dNSTombstoned value when that is given and `records` as its dnsRecord values, and
// `descriptor` as its nTSecurityDescriptor when that is given; writes answer `write_rc`.
test::FakeScript zone_with_node(bool node_exists, int write_rc = 0, std::string tombstoned = "",
                                std::vector<std::string> records = {}, std::string descriptor = "") {
  return [=](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest && req.dn == "CN=MicrosoftDNS,DC=DomainDnsZones," + kBase) {
      s.entry(req.id, kZoneDn, {{"dc", {"z.test"}}});
      return s.answer(req);
    }
    if (req.op == op::kSearchRequest && req.dn.empty()) {
      s.entry(req.id, "", {{"tokenGroups", {kAccountSid}}});
      return s.answer(req);
    }
    if (req.op == op::kSearchRequest && req.attrs == std::vector<std::string>{"nTSecurityDescriptor"}) {
      if (!descriptor.empty()) s.entry(req.id, req.dn, {{"nTSecurityDescriptor", {descriptor}}});
      return s.answer(req);
    }
    if (req.op == op::kSearchRequest && req.scope == 0) {
      if (!node_exists) return s.answer(req, 32, kZoneDn, "no such object");
      ldap::AttrValues attrs{{"dc", {"n"}}};
      if (!tombstoned.empty()) attrs.push_back({"dNSTombstoned", {tombstoned}});
      if (!records.empty()) attrs.push_back({"dnsRecord", records});
      s.entry(req.id, req.dn, attrs);
      return s.answer(req);
    }
    if (req.op == op::kModifyRequest || req.op == op::kAddRequest) return s.answer(req, write_rc, "", "refused");
    s.answer(req, 32);
  };
}

struct WriteRun {
  std::string outcome;
  std::vector<FakeRequest> writes;
};

WriteRun write(test::FakeScript script, std::function<asio::awaitable<Status>(DirectoryConnection&)> op_) {
  FakeLdapServer server(std::move(script));
  WriteRun run;
  test::on_directory(server, kBase, [&](DirectoryConnection& c) -> asio::awaitable<void> {
    run.outcome = text_of(co_await op_(c));
  });
  for (const auto& r : server.requests())
    if (r.op == op::kModifyRequest || r.op == op::kAddRequest) run.writes.push_back(r);
  return run;
}

TEST(AddRecord, AValueForAnExistingNodeOrANewNode) {
  const std::string value = build_dns_record(dns_type::kA, 0, 60, std::string{10, 0, 0, 1});
  auto add = [](NewRecord r) {
    return [r](DirectoryConnection& c) -> asio::awaitable<Status> { co_return co_await add_record(c, "z.test", r); };
  };
  const std::vector<std::string> held{a_record(2)};
  auto run = write(zone_with_node(true, 0, "", held), add({"www,1", "A", "10.0.0.1", 60}));
  EXPECT_EQ(run.outcome, "ok");
  ASSERT_EQ(run.writes.size(), 1u);
  EXPECT_EQ(run.writes[0].op, op::kModifyRequest);
  EXPECT_EQ(run.writes[0].dn, "DC=www\\,1," + kZoneDn);
  // The value, and the flag turned over (absent becomes FALSE) so that the add holds only
  // while the name is live and a last-record delete read before it fails.
  ASSERT_EQ(run.writes[0].mods.size(), 2u);
  EXPECT_EQ(run.writes[0].mods[0].op, ldap::Mod::Op::Add);
  EXPECT_EQ(run.writes[0].mods[0].attr, "dnsRecord");
  EXPECT_EQ(run.writes[0].mods[0].values, std::vector<std::string>{value});
  EXPECT_EQ(run.writes[0].mods[1].op, ldap::Mod::Op::Add);
  EXPECT_EQ(run.writes[0].mods[1].attr, "dNSTombstoned");
  EXPECT_EQ(run.writes[0].mods[1].values, std::vector<std::string>{"FALSE"});

  run = write(zone_with_node(false), add({"www,1", "A", "10.0.0.1", 60}));
  EXPECT_EQ(run.outcome, "ok");
  ASSERT_EQ(run.writes.size(), 1u);
  EXPECT_EQ(run.writes[0].op, op::kAddRequest);
  EXPECT_EQ(run.writes[0].dn, "DC=www\\,1," + kZoneDn);
  EXPECT_EQ(run.writes[0].attributes,
            (ldap::AttrValues{{"objectClass", {"top", "dnsNode"}}, {"dc", {"www,1"}}, {"dnsRecord", {value}}}));

  // A value the name holds already: the directory's own answer, at once.
  run = write(zone_with_node(true, 20, "", {value}), add({"n", "A", "10.0.0.1", 60}));
  EXPECT_EQ(run.outcome, "Failed to add record: LDAP operation result: rc=20 (attributeOrValueExists), dn: \"\", text: \"refused\"");
  EXPECT_EQ(run.writes.size(), 1u);
  // A write that keeps losing to other writers is worked out again, then given up.
  run = write(zone_with_node(true, 20, "", held), add({"n", "A", "10.0.0.1", 60}));
  EXPECT_EQ(run.outcome, "Failed to add record: 'DC=n," + kZoneDn + "' changed meanwhile; try again");
  EXPECT_EQ(run.writes.size(), 4u);
  run = write(zone_with_node(false, 68), add({"n", "A", "10.0.0.1", 60}));
  EXPECT_EQ(run.outcome, "Failed to create DNS node: LDAP operation result: rc=68 (entryAlreadyExists), dn: \"\", text: \"refused\"");
  EXPECT_EQ(run.writes.size(), 4u);
  run = write(zone_with_node(false), add({"n", "SRV", "x", 60}));
  EXPECT_EQ(run.outcome, "Unsupported type: SRV");
  EXPECT_TRUE(run.writes.empty());
}

// A revival deletes exactly the tombstone and the flag it read, and an add to a live node turns
// the flag read over; either is worked out again from a new read when it loses.
TEST(AddRecord, ATombstonedNodeIsRevivedWithTheValueAloneALiveOneGetsItBeside) {
  const std::string value = build_dns_record(dns_type::kA, 0, 60, std::string{10, 0, 0, 1});
  auto add = [](DirectoryConnection& c) -> asio::awaitable<Status> {
    NewRecord r{"gone", "A", "10.0.0.1", 60};
    co_return co_await add_record(c, "z.test", r);
  };
  struct Case {
    std::string flag;  // the node's dNSTombstoned ("" when it has none)
    bool revived;
  };
  const std::vector<Case> cases = {{"TRUE", true}, {"true", true}, {"FALSE", false}, {"", false}};
  for (const auto& c : cases) {
    const std::string held = a_record(9);
    FakeLdapServer server(zone_with_node(true, 0, c.flag, {held}));
    std::string outcome;
    test::on_directory(server, kBase, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
      outcome = text_of(co_await add(conn));
    });
    EXPECT_EQ(outcome, "ok") << c.flag;
    std::vector<FakeRequest> checks, writes;
    for (const auto& r : server.requests()) {
      if (r.op == op::kSearchRequest && r.scope == 0) checks.push_back(r);
      if (r.op == op::kModifyRequest || r.op == op::kAddRequest) writes.push_back(r);
    }
    ASSERT_EQ(checks.size(), 1u);
    for (const auto& check : checks) EXPECT_EQ(check.attrs, (std::vector<std::string>{"dc", "dNSTombstoned", "dnsRecord"}));
    ASSERT_EQ(writes.size(), 1u) << c.flag;
    EXPECT_EQ(writes[0].op, op::kModifyRequest);
    EXPECT_EQ(writes[0].dn, "DC=gone," + kZoneDn);
    if (c.revived) {
      ASSERT_EQ(writes[0].mods.size(), 4u) << c.flag;
      const std::vector<std::tuple<ldap::Mod::Op, std::string, std::string>> wanted = {
          {ldap::Mod::Op::Delete, "dnsRecord", held},
          {ldap::Mod::Op::Add, "dnsRecord", value},
          {ldap::Mod::Op::Delete, "dNSTombstoned", c.flag},
          {ldap::Mod::Op::Add, "dNSTombstoned", "FALSE"}};
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        EXPECT_EQ(writes[0].mods[i].op, std::get<0>(wanted[i])) << i;
        EXPECT_EQ(writes[0].mods[i].attr, std::get<1>(wanted[i])) << i;
        EXPECT_EQ(writes[0].mods[i].values, std::vector<std::string>{std::get<2>(wanted[i])}) << i;
      }
    } else {
      ASSERT_EQ(writes[0].mods.size(), 2u) << c.flag;
      EXPECT_EQ(writes[0].mods[0].op, ldap::Mod::Op::Add);
      EXPECT_EQ(writes[0].mods[0].values, std::vector<std::string>{value});
      EXPECT_EQ(writes[0].mods[1].op, c.flag.empty() ? ldap::Mod::Op::Add : ldap::Mod::Op::Delete);
      EXPECT_EQ(writes[0].mods[1].attr, "dNSTombstoned");
      EXPECT_EQ(writes[0].mods[1].values, std::vector<std::string>{c.flag.empty() ? "FALSE" : c.flag});
    }
  }
  // A refused revival carries the add prefix, like a refused add.
  FakeLdapServer refusing(zone_with_node(true, 53, "TRUE"));
  std::string outcome;
  test::on_directory(refusing, kBase, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
    outcome = text_of(co_await add(conn));
  });
  EXPECT_EQ(outcome, "Failed to add record: LDAP operation result: rc=53 (unwillingToPerform), dn: \"\", text: \"refused\"");
}

// A CNAME shares its name with no other record: it is refused on a node holding any live
// record, and any record is refused on a node holding a live CNAME; nothing is written. A
// tombstoned node's records and tombstone values count for nothing.
TEST(AddRecord, ACnameSharesItsNameWithNoOtherRecord) {
  const std::string a = *record_parser("A", "10.0.0.1", 60);
  const std::string mx = *record_parser("MX", "10 mail.z.test", 60);
  const std::string cname = *record_parser("CNAME", "www.z.test", 60);
  const std::string tombstone = build_dns_record(0, 0, 0, std::string(8, '\x01'));
  const std::string short_value(10, '\x05');
  const std::string shared = "A CNAME cannot share its name with other records";
  struct Case {
    const char* what;
    std::vector<std::string> held;
    std::string tombstoned;
    NewRecord record;
    std::string outcome;
    std::string descriptor = {};  // the node's DACL, when the account may read it
  };
  const std::string no_read = test::dacl_descriptor({{6, 0, 0x10, kAccountSid, std::string(kDnsRecordSchemaGuid)}});
  const std::string may_read = test::dacl_descriptor({{0, 0, 0x10, kAccountSid}});
  const std::vector<Case> cases = {
      {"a CNAME beside an A record", {a}, "", {"n", "CNAME", "other.z.test", 60}, shared},
      {"a CNAME beside an MX record", {mx}, "FALSE", {"n", "CNAME", "other.z.test", 60}, shared},
      {"an A record beside a CNAME", {cname}, "", {"n", "A", "10.0.0.2", 60}, shared},
      {"a TXT record beside a CNAME and a tombstone", {tombstone, cname}, "", {"n", "TXT", "x", 60}, shared},
      {"a second CNAME", {cname}, "", {"n", "CNAME", "other.z.test", 60}, shared},
      {"the same CNAME again", {cname}, "", {"n", "CNAME", "www.z.test", 60}, shared},
      {"an A record beside an A record", {a}, "", {"n", "A", "10.0.0.2", 60}, "ok"},
      {"a CNAME beside a tombstone", {tombstone}, "", {"n", "CNAME", "other.z.test", 60}, "ok"},
      {"a CNAME beside a value too short to be a record", {short_value}, "", {"n", "CNAME", "other.z.test", 60}, "ok"},
      {"a CNAME on a tombstoned node", {a}, "TRUE", {"n", "CNAME", "other.z.test", 60}, "ok"},
      {"an A record on a tombstoned node that held a CNAME", {cname}, "TRUE", {"n", "A", "10.0.0.2", 60}, "ok"},
      // A live node of which nothing is read may hold records this account cannot read: refused
      // where its DACL says so; a node truly empty, or one whose DACL cannot be read, takes it.
      {"a CNAME on a node without readable records", {}, "", {"n", "CNAME", "other.z.test", 60},
       "the records of 'n' cannot be read by this account", no_read},
      {"an A record on a node without readable records", {}, "FALSE", {"n", "A", "10.0.0.2", 60},
       "the records of 'n' cannot be read by this account", no_read},
      {"a CNAME on an empty node", {}, "", {"n", "CNAME", "other.z.test", 60}, "ok", may_read},
      {"an A record on an empty node", {}, "FALSE", {"n", "A", "10.0.0.2", 60}, "ok", may_read},
      {"an A record on an empty node whose DACL is not read", {}, "", {"n", "A", "10.0.0.2", 60}, "ok"},
      {"an A record on a tombstoned node without values", {}, "TRUE", {"n", "A", "10.0.0.2", 60}, "ok"},
  };
  for (const auto& c : cases) {
    auto run = write(zone_with_node(true, 0, c.tombstoned, c.held, c.descriptor),
                     [r = c.record](DirectoryConnection& conn) -> asio::awaitable<Status> {
                       co_return co_await add_record(conn, "z.test", r);
                     });
    EXPECT_EQ(run.outcome, c.outcome) << c.what;
    EXPECT_EQ(run.writes.size(), c.outcome == "ok" ? 1u : 0u) << c.what;
  }
}

// A node name ending in a dot (or made of dots) is never served, nor is one that is no DNS name:
// both refused before the node is looked up. "@" is the apex, and a dot inside a name is the
// DC's own affair.
TEST(AddRecord, ANodeNameThatIsNoDnsNameIsRefused) {
  struct Case {
    std::string node;
    std::string outcome;
  };
  const std::string dotted = "Node name must not end with a dot";
  const std::string not_dns = "Node name is not a valid DNS name";
  const std::string label63(63, 'a');
  // With ".z.test" (7 bytes) the name is 253 bytes: the longest there is.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(54, 'd');
  const std::vector<Case> cases = {
      {"x.", dotted},      {"x..", dotted},       {".", dotted},          {"...", dotted},
      {"@.", dotted},      {".x", not_dns},       {"a..b", not_dns},      {"", not_dns},
      {label63 + "a", not_dns},                   {"x." + label63 + "a", not_dns},
      {longest + "d", not_dns},                   {"@", "ok"},            {"a.b", "ok"},
      {label63, "ok"},     {longest, "ok"},       {"*", "ok"},            {"_ldap._tcp", "ok"},
  };
  for (const auto& c : cases) {
    FakeLdapServer server(zone_with_node(false));
    std::string outcome;
    test::on_directory(server, kBase, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
      NewRecord record{c.node, "A", "10.0.0.1", 60};
      outcome = text_of(co_await add_record(conn, "z.test", record));
    });
    EXPECT_EQ(outcome, c.outcome) << c.node;
    std::size_t node_requests = 0;
    for (const auto& r : server.requests())
      if (r.dn.rfind("DC=", 0) == 0 && r.dn.find("," + kZoneDn) != std::string::npos) ++node_requests;
    EXPECT_EQ(node_requests, c.outcome == "ok" ? 2u : 0u) << c.node;  // the existence check and the add
  }
}

TEST(DeleteRecord, ExactlyTheDecodedValueOrNothingWhenItIsNoHex) {
  auto del = [](std::string hex) {
    return [hex](DirectoryConnection& c) -> asio::awaitable<Status> {
      co_return co_await delete_record(c, "z.test", "@", hex);
    };
  };
  const std::string value = a_record(7);
  auto run = write(zone_with_node(true), del(hex_string(value)));
  EXPECT_EQ(run.outcome, "ok");
  ASSERT_EQ(run.writes.size(), 1u);
  EXPECT_EQ(run.writes[0].dn, "DC=@," + kZoneDn);
  ASSERT_EQ(run.writes[0].mods.size(), 1u);
  EXPECT_EQ(run.writes[0].mods[0].op, ldap::Mod::Op::Delete);
  EXPECT_EQ(run.writes[0].mods[0].values, std::vector<std::string>{value});

  for (const char* bad : {"abc", "zz", "0 ", "é0"}) {
    run = write(zone_with_node(true), del(bad));
    EXPECT_EQ(run.outcome, "Invalid record data") << bad;
    EXPECT_TRUE(run.writes.empty()) << bad;
  }
  run = write(zone_with_node(true, 16), del(""));
  EXPECT_EQ(run.outcome, "Failed to delete record: LDAP operation result: rc=16 (noSuchAttribute), dn: \"\", text: \"refused\"");
}

// The last record of a live name goes in one modify with the tombstone the DC leaves: the value
// and the flag read deleted, a type-0 value and TRUE added. Any other record stays as it was
// deleted before, and a tombstone that lost to another writer falls back to the value alone.
TEST(DeleteRecord, TheLastRecordOfALiveNameLeavesATombstone) {
  const std::string value = a_record(7);
  auto del = [&](DirectoryConnection& c) -> asio::awaitable<Status> {
    co_return co_await delete_record(c, "z.test", "n", hex_string(value));
  };
  auto run = write(zone_with_node(true, 0, "FALSE", {value}), del);
  EXPECT_EQ(run.outcome, "ok");
  ASSERT_EQ(run.writes.size(), 1u);
  const auto& mods = run.writes[0].mods;
  ASSERT_EQ(mods.size(), 4u);
  EXPECT_EQ(mods[0].op, ldap::Mod::Op::Delete);
  EXPECT_EQ(mods[0].values, std::vector<std::string>{value});
  EXPECT_EQ(mods[1].op, ldap::Mod::Op::Add);
  EXPECT_EQ(mods[1].attr, "dnsRecord");
  ASSERT_EQ(mods[1].values.size(), 1u);
  auto header = DnsRecordHeader::decode(mods[1].values[0]);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->type, 0u);
  EXPECT_EQ(mods[1].values[0].size(), DnsRecordHeader::kSize + 8);
  EXPECT_EQ(mods[2].op, ldap::Mod::Op::Delete);
  EXPECT_EQ(mods[2].values, std::vector<std::string>{"FALSE"});
  EXPECT_EQ(mods[3].op, ldap::Mod::Op::Add);
  EXPECT_EQ(mods[3].values, std::vector<std::string>{"TRUE"});

  // One of two records: deleted with the other read, which is added back, so that a delete of
  // that other one meanwhile fails this one.
  run = write(zone_with_node(true, 0, "", {value, a_record(8)}), del);
  EXPECT_EQ(run.outcome, "ok");
  ASSERT_EQ(run.writes.size(), 1u);
  ASSERT_EQ(run.writes[0].mods.size(), 2u);
  EXPECT_EQ(run.writes[0].mods[0].op, ldap::Mod::Op::Delete);
  EXPECT_EQ(run.writes[0].mods[0].values, (std::vector<std::string>{value, a_record(8)}));
  EXPECT_EQ(run.writes[0].mods[1].op, ldap::Mod::Op::Add);
  EXPECT_EQ(run.writes[0].mods[1].values, std::vector<std::string>{a_record(8)});
  // A node already tombstoned: the value alone, and the directory answers for it.
  run = write(zone_with_node(true, 0, "TRUE", {value}), del);
  EXPECT_EQ(run.outcome, "ok");
  ASSERT_EQ(run.writes.size(), 1u);
  ASSERT_EQ(run.writes[0].mods.size(), 1u);
  EXPECT_EQ(run.writes[0].mods[0].op, ldap::Mod::Op::Delete);

  // Another writer keeps changing the node: the delete is worked out again, then given up.
  run = write(zone_with_node(true, 16, "", {value}), del);
  ASSERT_EQ(run.writes.size(), 4u);
  EXPECT_EQ(run.writes[0].mods.size(), 3u);
  EXPECT_EQ(run.outcome, "Failed to delete record: 'DC=n," + kZoneDn + "' changed meanwhile; try again");
}

// Another writer's changes between the read and the write, on a directory that keeps the node:
// the add whose creation of the node loses goes to the node the other made; of two deletes the
// later finds the last record and leaves the tombstone.
TEST(DnsRecordRaces, TheLoserIsWorkedOutAgainFromANewRead) {
  const std::string mine = a_record(1), theirs = a_record(2);
  struct Node {
    bool exists = false;
    std::vector<std::string> records;
  };
  auto script = [](Node& node, std::function<void(Node&)> meanwhile) {
    return [&node, meanwhile, first = std::make_shared<bool>(true)](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op == op::kSearchRequest && req.dn == "CN=MicrosoftDNS,DC=DomainDnsZones," + kBase) {
        s.entry(req.id, kZoneDn, {{"dc", {"z.test"}}});
        return s.answer(req);
      }
      if (req.op == op::kSearchRequest && req.scope == 0) {
        if (!node.exists) return s.answer(req, 32, kZoneDn, "no such object");
        s.entry(req.id, req.dn, {{"dc", {"n"}}, {"dnsRecord", node.records}});
        return s.answer(req);
      }
      // The other writer lands between this change's first read and its first write.
      if (std::exchange(*first, false)) meanwhile(node);
      if (req.op == op::kAddRequest) {
        if (node.exists) return s.answer(req, 68, "", "exists");
        node.exists = true;
        node.records = req.attributes.back().second;
        return s.answer(req);
      }
      for (const auto& m : req.mods) {
        for (const auto& v : m.values) {
          const bool held = std::find(node.records.begin(), node.records.end(), v) != node.records.end();
          if (m.attr == "dnsRecord" && m.op == ldap::Mod::Op::Delete && !held) return s.answer(req, 16, "", "gone");
        }
      }
      for (const auto& m : req.mods) {
        if (m.attr != "dnsRecord") continue;
        for (const auto& v : m.values) {
          if (m.op == ldap::Mod::Op::Delete) node.records.erase(std::find(node.records.begin(), node.records.end(), v));
          if (m.op == ldap::Mod::Op::Add) node.records.push_back(v);
        }
      }
      s.answer(req);
    };
  };

  Node node;
  auto run = write(script(node, [&](Node& n) { n = {true, {theirs}}; }),
                   [](DirectoryConnection& c) -> asio::awaitable<Status> {
                     NewRecord r{"n", "A", "10.0.0.1", 60};
                     co_return co_await add_record(c, "z.test", r);
                   });
  EXPECT_EQ(run.outcome, "ok");
  ASSERT_EQ(run.writes.size(), 2u);
  EXPECT_EQ(run.writes[0].op, op::kAddRequest);
  EXPECT_EQ(run.writes[1].op, op::kModifyRequest);
  EXPECT_EQ(node.records, (std::vector<std::string>{theirs, *record_parser("A", "10.0.0.1", 60)}));

  node = {true, {mine, theirs}};
  run = write(script(node, [&](Node& n) { n.records = {mine}; }),
              [&](DirectoryConnection& c) -> asio::awaitable<Status> {
                co_return co_await delete_record(c, "z.test", "n", hex_string(mine));
              });
  EXPECT_EQ(run.outcome, "ok");
  ASSERT_EQ(run.writes.size(), 2u);
  ASSERT_EQ(node.records.size(), 1u);
  EXPECT_EQ(DnsRecordHeader::decode(node.records[0])->type, 0u);  // the tombstone
  ASSERT_EQ(run.writes[1].mods.size(), 3u);
  EXPECT_EQ(run.writes[1].mods[2].values, std::vector<std::string>{"TRUE"});
}

}  // namespace
}  // namespace dorvane::directory
