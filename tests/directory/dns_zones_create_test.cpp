/*
 * Checks zone creation twice: against a scripted directory, where each step's answer can be set,
 * and against a real test domain controller, where Samba's tools read the result back. In the
 * scripted half a test fills a Directory, create runs create_zone against a fake server that
 * answers from it, and the resulting CreateRun holds the status and the requests received, which
 * the assertions pick apart by operation. The second half needs a configured test DC and is
 * skipped without one. It makes real zones under random names, and a guard object deletes them
 * when the test ends.
 */
#include "directory/dns_zones.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "directory/dns_property.hpp"
#include "directory/dns_record_format.hpp"
#include "directory/dns_records.hpp"
#include "directory/lookups.hpp"
#include "ldap/messages.hpp"
#include "support/scripted_directory.hpp"
#include "support/testdc.hpp"
#include "util/text.hpp"

// --- create_zone against a scripted directory ---------------------------------------

namespace dorvane::directory {
namespace {

using namespace test::scripted_directory;

constexpr const char* kBase = "DC=x,DC=test";
// With both containers present the zone is expected in this one; the System container is used only
// when this one does not exist.
constexpr const char* kZoneContainer1 = "CN=MicrosoftDNS,DC=DomainDnsZones,DC=x,DC=test";
constexpr const char* kZoneContainer2 = "CN=MicrosoftDNS,CN=System,DC=x,DC=test";

// How the scripted directory answers each step of a zone creation.
struct Directory {
  // Left empty it matches no zone search, because a request with an empty base has already been
  // taken as the root DSE read.
  std::string existing_zone_in;                     // container whose zone search finds the zone
  std::vector<std::string> containers = {kZoneContainer1, kZoneContainer2};  // bases that exist
  int root_dse_rc = 0;
  std::string dns_host_name = "dc1.x.test";
  int zone_add_rc = 0;
  // Any value but 0 also holds back the DC entries, so dc_hosts and dc_entries then go unsent.
  int dc_search_rc = 0;
  std::vector<std::string> dc_hosts = {"dc1.x.test"};
  std::vector<AttrValues> dc_entries;  // the attributes of further DC entries, after dc_hosts'
  int apex_add_rc = 0;
  int del_rc = 0;
};

// Tells the steps of create_zone apart by the request alone: first an empty base, then the scope.
// The empty base must be tested first, or the root DSE read would fall into one of the scope
// branches and be answered as a container.
void answer(const Directory& d, const FakeRequest& req, FakeLdapSession& s) {
  const bool exists = std::find(d.containers.begin(), d.containers.end(), req.dn) != d.containers.end();
  if (req.op == op::kSearchRequest) {
    if (req.dn.empty()) {  // root DSE
      if (d.root_dse_rc == 0) s.entry(req.id, "", {{"dnsHostName", {d.dns_host_name}}});
      s.answer(req, d.root_dse_rc, "", d.root_dse_rc ? "root refused" : "");
    } else if (req.scope == 1) {  // find_zone_dn
      if (!exists) return s.answer(req, 32, kBase, "no such container");
      // The filter is not looked at and the entry is always new.test, so a case that sets
      // existing_zone_in must also create new.test.
      if (req.dn == d.existing_zone_in) s.entry(req.id, "DC=new.test," + req.dn, {{"dc", {"new.test"}}});
      s.answer(req);
    } else if (req.scope == 0) {  // the container probe
      if (!exists) return s.answer(req, 32, kBase, "no such container");
      // An entry without attributes is enough here: the probe only has to learn that the base
      // exists.
      s.entry(req.id, req.dn, {});
      s.answer(req);
    } else {  // the domain controllers
      if (d.dc_search_rc == 0) {
        // The counter runs on through both loops so that each DC entry gets its own DN: two
        // dc_hosts take CN=DC1 and CN=DC2, and the first of dc_entries becomes CN=DC3.
        int n = 0;
        for (const auto& h : d.dc_hosts) s.entry(req.id, fmt::format("CN=DC{},{}", ++n, kBase), {{"dNSHostName", {h}}});
        for (const auto& attrs : d.dc_entries) s.entry(req.id, fmt::format("CN=DC{},{}", ++n, kBase), attrs);
      }
      s.answer(req, d.dc_search_rc, "", "dc search refused");
    }
  } else if (req.op == op::kAddRequest) {
    // Both adds arrive as the same operation; only the apex node's DN starts with "DC=@,", so the
    // prefix decides which of the two result codes applies.
    int rc = req.dn.rfind("DC=@,", 0) == 0 ? d.apex_add_rc : d.zone_add_rc;
    s.answer(req, rc, "", rc ? "add refused" : "");
  } else if (req.op == op::kDelRequest) {
    s.answer(req, d.del_rc, "", "");
  } else {
    s.answer(req);
  }
}

// What one creation left behind: its result, and the requests the server received, refused ones
// included.
struct CreateRun {
  Status status;
  std::vector<FakeRequest> requests;

  // Keeps the order of arrival, which the tests rely on: of two adds, the first is the zone object
  // and the second its apex node.
  std::vector<FakeRequest> of(uint8_t op_tag) const {
    std::vector<FakeRequest> out;
    for (const auto& r : requests) {
      if (r.op == op_tag) out.push_back(r);
    }
    return out;
  }
};

// Runs one create_zone on a fresh server. A connection that fails is turned into a failed status,
// so a test sees it as the outcome instead of an empty result.
CreateRun create(const Directory& d, std::string zone) {
  FakeLdapServer server([d](const FakeRequest& req, FakeLdapSession& s) { answer(d, req, s); });
  std::optional<Status> status;
  bool done = test::run_io([&]() -> asio::awaitable<void> {
    auto handle = co_await test::connect_fake(server.port());
    if (!handle.ok()) {
      status.emplace(fail(handle.error()));
      co_return;
    }
    // The base DN is given here rather than looked up, so the recorded requests hold no lookup of
    // it and the test of a malformed name can demand that there are none at all.
    DirectoryConnection conn{std::move(handle.value()), kBase};
    status.emplace(co_await create_zone(conn, zone));
  });
  EXPECT_TRUE(done);
  // The status is still empty if the coroutine never reached either emplace; the caller then gets
  // an ordinary failure to print.
  return CreateRun{status.value_or(fail("did not finish")), server.requests()};
}

// Matches the attribute name exactly, case included, and returns null when it is absent. The
// pointer leads into attrs, so the request it came from must outlive it.
const std::vector<std::string>* values_of(const AttrValues& attrs, std::string_view name) {
  for (const auto& [n, v] : attrs) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::vector<std::string> attr_names(const AttrValues& attrs) {
  std::vector<std::string> names;
  for (const auto& a : attrs) names.push_back(a.first);
  return names;
}

// Built with the same serial and TTL constants as a new zone, because the tests compare whole
// record values byte for byte.
std::string ns_value(std::string_view host) {
  return build_dns_record(dns_type::kNs, kNewZoneSerial, kNewZoneTtl, encode_dns_name(host));
}

// Of the five hosts the empty one is dropped, and DC1.x.test and dc1.X.test count as one, which
// leaves three NS records sorted as b, DC1, dc2.
TEST(CreateZoneScripted, WritesTheZoneAndItsApex) {
  Directory d;
  d.containers = {kZoneContainer2};  // no DomainDnsZones partition: the System container is used
  d.dc_hosts = {"dc2.x.test", "DC1.x.test", "", "dc1.X.test", "b.x.test"};
  CreateRun r = create(d, "new.test");
  ASSERT_TRUE(r.status.ok()) << r.status.error();
  // A ceiling on round trips, not an exact count, so that steps may be merged without touching the
  // test.
  EXPECT_LE(r.requests.size(), 11u);
  // A delete is sent only to undo a zone whose apex was refused, so a successful run must show
  // none.
  EXPECT_TRUE(r.of(op::kDelRequest).empty());

  auto adds = r.of(op::kAddRequest);
  ASSERT_EQ(adds.size(), 2u);
  const std::string zone_dn = std::string("DC=new.test,") + kZoneContainer2;
  EXPECT_EQ(adds[0].dn, zone_dn);
  EXPECT_EQ(attr_names(adds[0].attributes), (std::vector<std::string>{"objectClass", "dc", "dNSProperty"}));
  EXPECT_EQ(*values_of(adds[0].attributes, "objectClass"), (std::vector<std::string>{"top", "dnsZone"}));
  EXPECT_EQ(*values_of(adds[0].attributes, "dc"), std::vector<std::string>{"new.test"});
  EXPECT_EQ(*values_of(adds[0].attributes, "dNSProperty"), new_zone_properties());

  EXPECT_EQ(adds[1].dn, "DC=@," + zone_dn);
  EXPECT_EQ(attr_names(adds[1].attributes), (std::vector<std::string>{"objectClass", "dc", "dnsRecord"}));
  EXPECT_EQ(*values_of(adds[1].attributes, "objectClass"), (std::vector<std::string>{"top", "dnsNode"}));
  EXPECT_EQ(*values_of(adds[1].attributes, "dc"), std::vector<std::string>{"@"});
  // Hosts in case-insensitive order, names differing only in case once (the first returned).
  const std::vector<std::string> expected = {build_soa_record("dc1.x.test", "hostmaster.x.test", 1, 3600),
                                             ns_value("b.x.test"), ns_value("DC1.x.test"), ns_value("dc2.x.test")};
  // The SOA value comes first and spells its server as the root DSE does, dc1.x.test, while the NS
  // value keeps the DC entry's spelling, DC1.x.test.
  EXPECT_EQ(*values_of(adds[1].attributes, "dnsRecord"), expected);
}

// The NS records of the apex, decoded back to host names.
std::vector<std::string> ns_hosts(const CreateRun& r) {
  std::vector<std::string> hosts;
  auto adds = r.of(op::kAddRequest);
  // Without both adds there is no apex to read; the empty list then fails the caller's comparison
  // instead of indexing past the end.
  if (adds.size() != 2) return hosts;
  for (const auto& value : *values_of(adds[1].attributes, "dnsRecord")) {
    auto decoded = record_decoder(value);
    if (decoded && decoded->record_type == "NS") hosts.push_back(decoded->value);
  }
  return hosts;
}

// The second DC has an empty name and gives no host. The third files its name under a lower-case
// attribute and is still found, and of the fourth's two values only the first is used.
TEST(CreateZoneScripted, NsHostsAreTheFirstNonEmptyDnsHostNameOfEachDc) {
  Directory d;
  d.dc_hosts = {"dc2.x.test", ""};
  d.dc_entries = {{{"dnshostname", {"lower.x.test"}}}, {{"dNSHostName", {"DC1.x.test", "other"}}}};
  CreateRun r = create(d, "new.test");
  ASSERT_TRUE(r.status.ok()) << r.status.error();
  EXPECT_EQ(ns_hosts(r), (std::vector<std::string>{"DC1.x.test", "dc2.x.test", "lower.x.test"}));
}

// Seven hosts become four: the three spellings of dc1.x fold into the first, DC1.x, and so do the
// last two, which are Ä and ä in UTF-8. Folding only ASCII letters would leave five.
TEST(CreateZoneScripted, NsHostsDifferingOnlyInCaseAreWrittenOnceTheFirstReturnedKept) {
  Directory d;
  d.dc_hosts = {"b.test", "DC1.x", "dc1.X", "a.test", "dc1.x", "\xC3\x84.test", "\xC3\xA4.test"};
  CreateRun r = create(d, "new.test");
  ASSERT_TRUE(r.status.ok()) << r.status.error();
  EXPECT_EQ(ns_hosts(r), (std::vector<std::string>{"a.test", "b.test", "DC1.x", "\xC3\x84.test"}));
}

// There are two ways to end up without a DC host: the search is refused, or it returns only empty
// names. Neither stops the creation; the root DSE's host name then serves for both the SOA and the
// single NS record.
TEST(CreateZoneScripted, FallsBackToThePrimaryServerForNs) {
  for (bool search_fails : {true, false}) {
    Directory d;
    d.dns_host_name = "primary.x.test";
    if (search_fails) {
      d.dc_search_rc = 50;
    } else {
      d.dc_hosts = {"", ""};
    }
    CreateRun r = create(d, "new.test");
    ASSERT_TRUE(r.status.ok()) << r.status.error();
    auto adds = r.of(op::kAddRequest);
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0].dn, std::string("DC=new.test,") + kZoneContainer1);
    const std::vector<std::string> expected = {build_soa_record("primary.x.test", "hostmaster.x.test", 1, 3600),
                                               ns_value("primary.x.test")};
    EXPECT_EQ(*values_of(adds[1].attributes, "dnsRecord"), expected) << search_fails;
  }
}

TEST(CreateZoneScripted, FailuresAndWhatTheyLeaveWritten) {
  // The counts are of requests sent, not of those that succeeded: a refused apex gives two adds,
  // the zone's and its own, and one delete.
  struct Case {
    const char* what;
    Directory dir;
    std::string zone;
    std::string error;
    std::size_t adds;
    std::size_t dels;
  };
  // Starts from the default Directory, on which a creation succeeds, so each case states only what
  // it breaks.
  auto with = [](auto change) {
    Directory d;
    change(d);
    return d;
  };
  // An over-long host name is among the cases with no adds: it has to be found before the zone
  // object is written, or a zone without an apex would remain.
  const std::vector<Case> cases = {
      {"bad name", {}, "localhost", "Zone name must be fully qualified, for example example.com", 0, 0},
      {"exists in the first container", with([](Directory& d) { d.existing_zone_in = kZoneContainer1; }), "new.test",
       "Zone 'new.test' already exists", 0, 0},
      {"exists in the second container", with([](Directory& d) { d.existing_zone_in = kZoneContainer2; }),
       "new.test", "Zone 'new.test' already exists", 0, 0},
      {"no partition", with([](Directory& d) { d.containers.clear(); }), "new.test",
       "Could not find the DNS partition on this server", 0, 0},
      {"root DSE refused", with([](Directory& d) { d.root_dse_rc = 1; }), "new.test",
       R"(LDAP operation result: rc=1 (operationsError), dn: "", text: "root refused")", 0, 0},
      {"no host name", with([](Directory& d) { d.dns_host_name = ""; }), "new.test",
       "Could not read the DC's dnsHostName", 0, 0},
      {"host name too long for a counted name", with([](Directory& d) { d.dns_host_name = std::string(64, 'h') + ".x"; }),
       "new.test", "Label '" + std::string(64, 'h') + "' is longer than 63 characters", 0, 0},
      {"zone add refused", with([](Directory& d) { d.zone_add_rc = 50; }), "new.test",
       R"(Failed to create zone: LDAP operation result: rc=50 (insufficientAccessRights), dn: "", text: "add refused")",
       1, 0},
      {"apex add refused", with([](Directory& d) { d.apex_add_rc = 50; }), "new.test",
       R"(Failed to create the zone's apex records: LDAP operation result: rc=50 (insufficientAccessRights), dn: "", text: "add refused")",
       2, 1},
      {"apex refused and clean-up refused", with([](Directory& d) {
         d.apex_add_rc = 68;
         // The clean-up fails as well here, yet the error expected is still the apex's, since that
         // is the cause the user needs.
         d.del_rc = 50;
       }),
       "new.test",
       R"(Failed to create the zone's apex records: LDAP operation result: rc=68 (entryAlreadyExists), dn: "", text: "add refused")",
       2, 1},
  };
  for (const auto& c : cases) {
    CreateRun r = create(c.dir, c.zone);
    ASSERT_FALSE(r.status.ok()) << c.what;
    EXPECT_EQ(r.status.error(), c.error) << c.what;
    EXPECT_EQ(r.of(op::kAddRequest).size(), c.adds) << c.what;
    auto dels = r.of(op::kDelRequest);
    ASSERT_EQ(dels.size(), c.dels) << c.what;
    // What is deleted is the zone object itself, not the apex, which was never created.
    if (!dels.empty()) {
      EXPECT_EQ(dels[0].dn, std::string("DC=new.test,") + kZoneContainer1) << c.what;
    }
  }
  // A name refused by the rules costs no directory traffic at all.
  EXPECT_TRUE(create(Directory{}, "a..b").requests.empty());
}

}  // namespace
}  // namespace dorvane::directory

// --- Against the test domain controller ----------------------------------------------------

namespace dorvane::directory {
namespace {

// samba-tool's dns command against the test DC, as its Administrator.
std::string samba_dns(std::vector<std::string> args) {
  // Dereferences the test DC without a check, so it may be called only after the test has made
  // sure that one is configured.
  const test::TestDc& dc = *test::testdc();
  args.insert(args.begin(), "dns");
  args.push_back("-U");
  args.push_back("Administrator%" + dc.bind_password);
  return test::samba_tool(dc, std::move(args)).second;
}

// Deletes the zones a test made (apex first: a zone object with children cannot go).
void delete_zones(const ldap::ConnectTarget& server, const std::vector<std::string>& zones) {
  // Does what it can and reports nothing: a zone that was never made is not found and is skipped,
  // and the results of the deletes are dropped. It opens its own connection because the test's has
  // ended with its coroutine.
  test::run_io([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_with_base(server);
    if (!conn.ok()) co_return;
    for (const auto& zone : zones) {
      auto dn = co_await find_zone_dn(conn->handle, conn->base_dn, zone);
      if (!dn.ok()) continue;
      std::string apex = "DC=@," + *dn;
      (void)co_await conn->handle.del(std::move(apex));
      (void)co_await conn->handle.del(*dn);
    }
  });
}

// Deletes in its destructor, so the zones also go when a failed ASSERT leaves the test early. It
// only refers to the server, which must therefore be declared before it.
struct ZoneCleanup {
  const ldap::ConnectTarget& server;
  std::vector<std::string> zones;
  ~ZoneCleanup() { delete_zones(server, zones); }
};

TEST(CreateZoneOnTestDc, ForwardAndReverseZonesAsSambaReadsThem) {
  auto server = test::testdc_target();
  if (!server) GTEST_SKIP() << "TESTDC_LDAP_URL is not set";
  std::random_device rd;
  const unsigned r = rd();
  // A random name keeps runs from meeting each other's zones. With r = 0x1234 the forward zone is
  // dv00001234.test and the reverse zone is that of 10.18.52.
  const std::string forward = fmt::format("dv{:08x}.test", r);
  const auto reverse = reverse_zone_name(fmt::format("10.{}.{}", (r >> 8) & 0xff, r & 0xff));
  ASSERT_TRUE(reverse.has_value());
  // Set up before the first creation, so that no later exit can leave a zone behind.
  ZoneCleanup cleanup{*server, {forward, *reverse}};

  // Each stays empty if its step was not reached, which the checks after the run tell apart from a
  // failure.
  std::optional<Status> first, second, third;
  std::vector<DnsNodeRow> apex;
  std::vector<std::string> properties;
  bool done = test::run_io([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_with_base(*server);
    if (!conn.ok()) {
      first.emplace(fail(conn.error()));
      co_return;
    }
    first.emplace(co_await create_zone(*conn, forward));
    second.emplace(co_await create_zone(*conn, forward));
    third.emplace(co_await create_zone(*conn, *reverse));
    auto dn = co_await find_zone_dn(conn->handle, conn->base_dn, forward);
    // Leaves apex empty, so the size check below fails the test.
    if (!dn.ok()) co_return;
    std::vector<std::string> attrs = {"dc", "dnsRecord"};
    auto nodes = co_await search_entries(conn->handle, *dn, Scope::OneLevel, "(objectClass=dnsNode)", std::move(attrs));
    if (nodes.ok()) apex = read_dns_nodes(std::move(*nodes));
    std::vector<std::string> prop_attrs = {"dNSProperty"};
    auto zone = co_await search_entries(conn->handle, *dn, Scope::Base, "(objectClass=*)", std::move(prop_attrs));
    if (zone.ok() && !zone->empty()) {
      // The client files values that are valid UTF-8 as text and the others as bytes, so one
      // attribute can be split between the two; both are gathered here and sorted before the
      // comparison.
      if (const auto* v = zone->front().bytes("dNSProperty")) properties = *v;
      if (const auto* v = zone->front().text("dNSProperty")) properties.insert(properties.end(), v->begin(), v->end());
    }
  });
  ASSERT_TRUE(done);
  ASSERT_TRUE(first.has_value() && second.has_value() && third.has_value());
  ASSERT_TRUE(first->ok()) << first->error();
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error(), "Zone '" + forward + "' already exists");
  ASSERT_TRUE(third->ok()) << third->error();

  // Our own decoder sees the apex as written. The host is the DC's dNSHostName, whose case
  // is the directory's own.
  const std::string fqdn = to_lower_unicode(test::testdc()->dc_fqdn);
  ASSERT_EQ(apex.size(), 1u);
  EXPECT_EQ(apex[0].name, "@");
  // One SOA and one NS record, which holds for a test domain with a single DC.
  ASSERT_EQ(apex[0].records.size(), 2u);
  EXPECT_EQ(apex[0].records[0].record_type, "SOA");
  EXPECT_EQ(apex[0].records[0].value, "(zone authority)");
  EXPECT_EQ(apex[0].records[0].ttl, 3600u);
  EXPECT_EQ(apex[0].records[1].record_type, "NS");
  EXPECT_EQ(to_lower_unicode(apex[0].records[1].value), fqdn);
  EXPECT_EQ(apex[0].records[1].ttl, 3600u);
  // The stored properties are exactly the ones written (as a set: the directory may reorder).
  auto expected_props = new_zone_properties();
  std::sort(expected_props.begin(), expected_props.end());
  std::sort(properties.begin(), properties.end());
  EXPECT_EQ(properties, expected_props);

  // Samba's own tools read the zones, their properties and their apex records.
  const std::string ip = test::testdc()->ip;
  const std::string list = samba_dns({"zonelist", ip});
  // The newline is part of the match, so that a longer zone name starting the same way does not
  // count.
  EXPECT_NE(list.find("pszZoneName                 : " + forward + "\n"), std::string::npos) << list;
  EXPECT_NE(list.find("pszZoneName                 : " + *reverse + "\n"), std::string::npos) << list;

  const std::string domain = test::testdc()->dns_domain;
  for (const std::string& zone : {forward, *reverse}) {
    // Lower-cased as a whole because the case of the host name is the directory's; the expected
    // texts below are in lower case for the same reason.
    const std::string records = to_lower_unicode(samba_dns({"query", ip, zone, "@", "ALL"}));
    EXPECT_NE(records.find(fmt::format("soa: serial=1, refresh=900, retry=600, expire=86400, minttl=3600, "
                                       "ns={}., email=hostmaster.{}. (flags=",
                                       fqdn, domain)),
              std::string::npos)
        << records;
    EXPECT_NE(records.find(fmt::format("ns: {}. (flags=", fqdn)), std::string::npos) << records;
    // Both records: header serial 1 and TTL 3600.
    std::size_t count = 0;
    // Counts the matches by searching on from one past the last; the SOA and the NS record should
    // give one each.
    for (std::size_t at = records.find("serial=1, ttl=3600)"); at != std::string::npos;
         at = records.find("serial=1, ttl=3600)", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 2u) << records;

    const std::string info = samba_dns({"zoneinfo", ip, zone});
    // These lines hold for both zones; the reverse flag differs between them and is checked after
    // the loop. The padding before each colon is matched too.
    for (const char* line : {"dwZoneType                  : DNS_ZONE_TYPE_PRIMARY",
                             "fAllowUpdate                : DNS_ZONE_UPDATE_SECURE",
                             "fAging                      : FALSE", "dwNoRefreshInterval         : 168",
                             "dwRefreshInterval           : 168"}) {
      EXPECT_NE(info.find(line), std::string::npos) << zone << ": " << line << "\n" << info;
    }
  }
  EXPECT_NE(samba_dns({"zoneinfo", ip, *reverse}).find("fReverse                    : TRUE"),
            std::string::npos);
}

}  // namespace
}  // namespace dorvane::directory
