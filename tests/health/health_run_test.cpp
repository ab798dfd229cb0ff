// The health run against a scripted directory: discovery (configuration naming context, the
// domain controllers in their sites, the DNS index), checks 1-6 reading what it answers, and a
// connection that ends mid-run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "directory/dns_record_format.hpp"
#include "health/run.hpp"
#include "ldap/cert_probe.hpp"
#include "ldap/limits.hpp"
#include "ldap/messages.hpp"
#include "support/health_report.hpp"
#include "support/loopback.hpp"
#include "support/scripted_directory.hpp"
#include "util/clock.hpp"

namespace dorvane::health {
namespace {

using namespace test::scripted_directory;

const std::string kBase = "DC=ad,DC=lan";
const std::string kConfig = "CN=Configuration,DC=ad,DC=lan";
const std::string kServers = "CN=Servers,CN=Berlin,CN=Sites," + kConfig;

std::string ntds(const std::string& server, const std::string& site) {
  return fmt::format("CN=NTDS Settings,CN={},CN=Servers,CN={},CN=Sites,{}", server, site, kConfig);
}

std::string guid_bytes(char first) {
  std::string g(16, '\xee');
  g[0] = first;
  return g;
}

// Generalized time of now, as the root DSE gives it.
std::string now_generalized() {
  const std::time_t t = static_cast<std::time_t>(unix_now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S.0Z", &tm);
  return buf;
}

// A directory of three DCs (dc2 and DC1 in Berlin, Dc3 in Paris; DC1 without a dNSHostName),
// whose RID Master owner names a removed server, whose schema partition has no replication
// partner, and which holds no DNS zone. `entries` adds or replaces answers by base DN
// (scope base); `root` replaces the root DSE's attributes.
struct ScriptedDomain {
  ldap::AttrValues root = {{"defaultNamingContext", {kBase}},
                           {"configurationNamingContext", {kConfig}},
                           {"currentTime", {now_generalized()}},
                           {"domainFunctionality", {"7"}},
                           {"forestFunctionality", {"7"}},
                           {"domainControllerFunctionality", {"7"}}};
  std::vector<std::pair<std::string, ldap::AttrValues>> dcs = {
      {ntds("dc2", "Berlin"), {{"objectGUID", {guid_bytes('\x02')}}}},
      {ntds("DC1", "Berlin"), {{"objectGUID", {guid_bytes('\x01')}}}},
      {ntds("Dc3", "Paris"), {}},
  };
  std::map<std::string, ldap::AttrValues> entries = {
      {"CN=dc2,CN=Servers,CN=Berlin,CN=Sites," + kConfig, {{"dNSHostName", {"dc2.ad.lan"}}}},
      {"CN=DC1,CN=Servers,CN=Berlin,CN=Sites," + kConfig, {}},
      {"CN=Dc3,CN=Servers,CN=Paris,CN=Sites," + kConfig, {{"dNSHostName", {"dc3.ad.lan"}}}},
      {"CN=Schema," + kConfig, {{"fSMORoleOwner", {ntds("DC1", "Berlin")}}}},
      {"CN=Partitions," + kConfig, {{"fSMORoleOwner", {ntds("DC1", "Berlin")}}}},
      {kBase, {{"fSMORoleOwner", {ntds("DC1", "Berlin")}}, {"repsFrom", {"\x01\xff\x00", "\x01\xfe\x00"}}}},
      {"CN=RID Manager$,CN=System," + kBase, {{"fSMORoleOwner", {ntds("OLD", "Berlin")}}}},
      {"CN=Infrastructure," + kBase, {{"fSMORoleOwner", {ntds("dc2", "Berlin")}}}},
      {ntds("DC1", "Berlin"), {{"objectClass", {"nTDSDSA"}}}},
      {ntds("dc2", "Berlin"), {{"objectClass", {"nTDSDSA"}}}},
      {kConfig, {{"repsFrom", {"\x01\xff"}}}},
  };
  // Zone containers that answer (container DN → zone entries); the others answer noSuchObject.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> zones;
  // Node entries per zone DN.
  std::map<std::string, std::vector<std::pair<std::string, ldap::AttrValues>>> nodes;

  test::FakeScript script() const {
    return [d = *this](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op != op::kSearchRequest) return s.answer(req);
      if (req.scope == 0 && req.dn.empty()) {
        s.entry(req.id, "", d.root);
        return s.answer(req);
      }
      if (req.scope == 0) {
        auto it = d.entries.find(req.dn);
        if (it == d.entries.end()) return s.answer(req, 32, "DC=ad,DC=lan", "no such object");
        s.entry(req.id, req.dn, it->second);
        return s.answer(req);
      }
      if (req.scope == 2 && req.dn == "CN=Sites," + kConfig) {
        for (const auto& [dn, attrs] : d.dcs) s.entry(req.id, dn, attrs);
        return s.answer(req);
      }
      if (req.scope == 1) {
        if (auto z = d.zones.find(req.dn); z != d.zones.end()) {
          for (const auto& [dn, name] : z->second) s.entry(req.id, dn, {{"dc", {name}}});
          return s.answer(req);
        }
        if (auto n = d.nodes.find(req.dn); n != d.nodes.end()) {
          for (const auto& [dn, attrs] : n->second) s.entry(req.id, dn, attrs);
          return s.answer(req);
        }
      }
      s.answer(req, 32, "", "no such object");
    };
  }
};

HealthReport run_against(const test::FakeScript& script, std::vector<FakeRequest>* seen = nullptr,
                         std::shared_ptr<ldap::AnswerBudget> budget = nullptr) {
  FakeLdapServer server(script);
  HealthReport report;
  // An address with nothing on port 636: the LDAPS probe fails at once, without a name look-up.
  const std::string url = "ldap://" + test::free_loopback_address(ldap::kLdapsPort);
  test::on_directory(server, kBase, [&](directory::DirectoryConnection& conn) -> asio::awaitable<void> {
    const auto started = std::chrono::steady_clock::now();
    report = co_await run_health_checks(std::move(conn), url, started);
  }, budget);
  if (seen) *seen = server.requests();
  return report;
}

HealthReport run_against(const ScriptedDomain& domain, std::vector<FakeRequest>* seen = nullptr,
                         std::shared_ptr<ldap::AnswerBudget> budget = nullptr) {
  return run_against(domain.script(), seen, std::move(budget));
}

using test::check_of;

TEST(HealthRun, FourteenChecksInReportOrderCounted) {
  const HealthReport r = run_against(ScriptedDomain{});
  EXPECT_EQ(r.domain, "ad.lan");
  EXPECT_EQ(r.base_dn, kBase);
  const std::vector<std::tuple<std::string, std::string, std::string>> order = {
      {"clock_skew", "Time", "Clock skew"},
      {"dc_inventory", "Domain", "Domain controllers"},
      {"fsmo_roles", "Domain", "FSMO role holders"},
      {"replication", "Replication", "Replication partners"},
      {"dns_srv", "DNS", "Service location records"},
      {"functional_levels", "Domain", "Functional levels"},
      {"ldaps", "Security", "LDAPS availability and certificate"},
      {"password_policy", "Security", "Password and lockout policy"},
      {"machine_account_quota", "Security", "Machine account quota"},
      {"anonymous_bind", "Security", "Anonymous LDAP access"},
      {"delegation", "Security", "Unconstrained delegation"},
      {"privileged_groups", "Security", "Privileged group membership"},
      {"stale_computers", "Hygiene", "Stale computer accounts"},
      {"password_hygiene", "Hygiene", "Account password flags"},
  };
  ASSERT_EQ(r.checks.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(r.checks[i].id, std::get<0>(order[i]));
    EXPECT_EQ(r.checks[i].category, std::get<1>(order[i]));
    EXPECT_EQ(r.checks[i].title, std::get<2>(order[i]));
  }
  // No LDAPS, a domain object without policy attributes (no minimum length, no quota), no
  // Directory Service object.
  const std::vector<std::string> security = {"fail", "fail", "skip", "skip"};
  for (size_t i = 6; i < 10; ++i) EXPECT_EQ(r.checks[i].status, security[i - 6]) << r.checks[i].id;
  // The directory refuses every other search: the privileged check, which cannot say that no
  // disabled account is inside a group it could not read, fails; the other three are not judged.
  const std::vector<std::string> rest = {"skip", "fail", "skip", "skip"};
  for (size_t i = 10; i < order.size(); ++i) EXPECT_EQ(r.checks[i].status, rest[i - 10]) << r.checks[i].id;
  EXPECT_EQ(r.checks[11].summary.rfind("Could not check Domain Admins: LDAP operation result: rc=32 (noSuchObject)", 0), 0u)
      << r.checks[11].summary;
  EXPECT_EQ(r.pass_count + r.warn_count + r.fail_count + r.skip_count, 14u);
  // clock pass, inventory warn, FSMO fail, replication fail, DNS skip, levels pass.
  EXPECT_EQ(r.pass_count, 2u);
  EXPECT_EQ(r.warn_count, 1u);
  EXPECT_EQ(r.fail_count, 5u);
  EXPECT_EQ(r.skip_count, 6u);
}

TEST(HealthRun, DiscoveredControllersInNameOrderWithSitesHostsAndGuids) {
  const HealthReport r = run_against(ScriptedDomain{});
  const HealthCheck& inv = check_of(r, "dc_inventory");
  EXPECT_EQ(inv.status, "warn");
  EXPECT_EQ(inv.summary, "3 DCs found, 1 without a dNSHostName");
  EXPECT_EQ(inv.detail, (std::vector<std::string>{"DC1 — site Berlin, no dNSHostName", "dc2 — site Berlin, dc2.ad.lan",
                                                  "Dc3 — site Paris, dc3.ad.lan"}));

  ScriptedDomain hosts;  // every server with its host: two sites
  hosts.entries["CN=DC1,CN=Servers,CN=Berlin,CN=Sites," + kConfig] = {{"dnsHostName", {"DC1.ad.lan"}}};
  const HealthReport hr = run_against(hosts);
  const HealthCheck& pass = check_of(hr, "dc_inventory");
  EXPECT_EQ(pass.status, "pass");
  EXPECT_EQ(pass.summary, "3 DCs across 2 sites");
}

TEST(HealthRun, FsmoMissingOwnerAndReplicationCounts) {
  const HealthReport r = run_against(ScriptedDomain{});
  const HealthCheck& fsmo = check_of(r, "fsmo_roles");
  EXPECT_EQ(fsmo.status, "fail");
  EXPECT_EQ(fsmo.summary, "1 role unresolvable: RID Master");
  EXPECT_EQ(fsmo.detail, (std::vector<std::string>{"Schema: DC1", "Domain Naming: DC1", "PDC Emulator: DC1",
                                                   "RID Master: OLD — owner object does not exist",
                                                   "Infrastructure: dc2"}));
  ASSERT_TRUE(fsmo.remediation);

  const HealthCheck& repl = check_of(r, "replication");
  EXPECT_EQ(repl.status, "fail");
  EXPECT_EQ(repl.summary, "No inbound replication for: Schema");
  ASSERT_EQ(repl.detail.size(), 4u);
  EXPECT_EQ(repl.detail[0], "Domain: 2 inbound partners");
  EXPECT_EQ(repl.detail[1], "Configuration: 1 inbound partner");
  EXPECT_EQ(repl.detail[2], "Schema: no inbound replication partners");
  EXPECT_EQ(repl.detail[3].rfind("Note: partner health and last-success times are not yet decoded", 0), 0u);

  // Owners unset or unreadable; a partition that cannot be read only adds a line.
  ScriptedDomain broken;
  broken.entries.erase("CN=Schema," + kConfig);
  broken.entries["CN=Partitions," + kConfig] = {};
  broken.entries["CN=Schema," + kConfig + "x"] = {};
  const HealthReport b = run_against(broken);
  const HealthCheck& f2 = check_of(b, "fsmo_roles");
  EXPECT_EQ(f2.summary, "3 roles unresolvable: Schema, Domain Naming, RID Master");
  EXPECT_EQ(f2.detail[0].rfind("Schema: could not read owner (LDAP operation result: rc=32", 0), 0u) << f2.detail[0];
  EXPECT_EQ(f2.detail[1], "Domain Naming: no owner set");
  const HealthCheck& r2 = check_of(b, "replication");
  EXPECT_EQ(r2.status, "pass");
  EXPECT_EQ(r2.summary, "All three partitions have inbound replication partners");
  EXPECT_EQ(r2.detail[2].rfind("Schema: could not read repsFrom (LDAP operation result: rc=32", 0), 0u) << r2.detail[2];
}

TEST(HealthRun, NoZonesSkipsTheDnsCheck) {
  const HealthReport r = run_against(ScriptedDomain{});
  const HealthCheck& dns = check_of(r, "dns_srv");
  EXPECT_EQ(dns.status, "skip");
  EXPECT_EQ(dns.summary, "DNS zones unreadable: No AD-integrated DNS zones found");
  EXPECT_TRUE(dns.detail.empty());
}

TEST(HealthRun, DefaultConfigurationAndRootDseFailures) {
  ScriptedDomain d;
  d.root = {{"defaultNamingContext", {kBase}}, {"currentTime", {"garbage"}}};  // no config NC, no levels
  std::vector<FakeRequest> seen;
  const HealthReport r = run_against(d, &seen);
  bool searched_sites = false;
  for (const auto& q : seen) searched_sites |= q.dn == "CN=Sites," + kConfig && q.scope == 2;
  EXPECT_TRUE(searched_sites);  // CN=Configuration,<base> used instead
  EXPECT_EQ(check_of(r, "clock_skew").summary, "Unparseable currentTime: 'garbage'");
  EXPECT_EQ(check_of(r, "functional_levels").status, "warn");
  EXPECT_EQ(check_of(r, "functional_levels").summary, "Domain at 2000, forest at 2000 — below 2008 R2");
  EXPECT_EQ(check_of(r, "dc_inventory").detail.size(), 3u);
}

TEST(HealthRun, DnsIndexFromZoneContainers) {
  const std::string forest = "CN=MicrosoftDNS,DC=ForestDnsZones," + kBase;
  const std::string domain_zones = "CN=MicrosoftDNS,DC=DomainDnsZones," + kBase;
  const std::string srv = directory::build_dns_record(directory::dns_type::kSrv, 0, 900,
                                                      std::string("\x00\x00\x00\x64\x01\x85", 6) +
                                                          directory::encode_dns_name("dc2.ad.lan"));
  const std::string a = directory::build_dns_record(directory::dns_type::kA, 0, 900, std::string("\x7f\x00\x00\x01", 4));
  ScriptedDomain d;
  d.entries["CN=DC1,CN=Servers,CN=Berlin,CN=Sites," + kConfig] = {{"dNSHostName", {"dc1.ad.lan"}}};
  d.zones[forest] = {{"DC=_msdcs.ad.lan," + forest, "_msdcs.ad.lan"}, {"DC=RootDNSServers," + forest, "RootDNSServers"},
                     {"DC=.hidden," + forest, ".hidden"}};
  d.zones[domain_zones] = {{"DC=Ad.Lan," + domain_zones, "Ad.Lan"}};
  d.nodes["DC=_msdcs.ad.lan," + forest] = {{"DC=_ldap._tcp.dc", {{"dc", {"_ldap._tcp.dc"}}, {"dnsRecord", {srv}}}}};
  auto& names = d.nodes["DC=Ad.Lan," + domain_zones];
  for (const char* n : {"_ldap._tcp", "_kerberos._tcp", "_kerberos._udp", "_kpasswd._tcp"})
    names.push_back({fmt::format("DC={}", n), {{"dc", {n}}, {"dnsRecord", {srv}}}});
  for (const char* n : {"DC1", "dc2", "dc3"}) names.push_back({fmt::format("DC={}", n), {{"dc", {n}}, {"dnsRecord", {a}}}});
  std::vector<FakeRequest> seen;
  const HealthReport r = run_against(d, &seen);
  const HealthCheck& dns = check_of(r, "dns_srv");
  // Every critical name is found (the DC's service record in _msdcs, "DC1" as dc1.ad.lan); the
  // optional services and the two GUID aliases are not.
  EXPECT_EQ(dns.status, "warn");
  EXPECT_EQ(dns.summary, "6 optional records missing");
  const std::string g1 = "eeeeee01-eeee-eeee-eeee-eeeeeeeeeeee", g2 = "eeeeee02-eeee-eeee-eeee-eeeeeeeeeeee";
  EXPECT_EQ(dns.detail, (std::vector<std::string>{
                            "Checked 14 names against 8 names present in AD-integrated DNS",  // 9 services, 3 hosts, 2 GUIDs
                            "missing: _kerberos._tcp.dc._msdcs.ad.lan (SRV)", "missing: _kpasswd._udp.ad.lan (SRV)",
                            "missing: _gc._tcp.ad.lan (SRV)", "missing: _ldap._tcp.gc._msdcs.ad.lan (SRV)",
                            "missing: " + g1 + "._msdcs.ad.lan (CNAME)", "missing: " + g2 + "._msdcs.ad.lan (CNAME)"}));
  // The zone nodes were asked without tombstones, and the hidden zones not at all.
  const std::string node_filter = test::ber_filter("(&(objectClass=dnsNode)(!(dNSTombstoned=TRUE)))");
  int node_searches = 0;
  for (const auto& q : seen) {
    if (q.filter == node_filter) {
      ++node_searches;
      EXPECT_TRUE(q.dn == "DC=_msdcs.ad.lan," + forest || q.dn == "DC=Ad.Lan," + domain_zones) << q.dn;
    }
  }
  EXPECT_EQ(node_searches, 2);
}

// How many partitions could be read decides whether the partner counts are judged at all.
TEST(HealthRun, ReplicationJudgedOnlyOnPartitionsThatCouldBeRead) {
  const std::string schema = "CN=Schema," + kConfig;
  struct Case {
    std::string what;
    std::vector<std::string> unreadable;  // partition heads that answer noSuchObject
    std::string status, summary;
    std::vector<std::string> lines;  // the detail lines, each up to its first "("
  };
  const std::vector<Case> cases = {
      {"none", {}, "fail", "No inbound replication for: Schema",
       {"Domain: 2 inbound partners", "Configuration: 1 inbound partner", "Schema: no inbound replication partners",
        "Note: partner health and last-success times are not yet decoded — run `samba-tool drs showrepl` for those."}},
      {"two, the third with partners", {kConfig, schema}, "pass", "All three partitions have inbound replication partners",
       {"Domain: 2 inbound partners", "Configuration: could not read repsFrom ", "Schema: could not read repsFrom ",
        "Note: partner health and last-success times are not yet decoded — run `samba-tool drs showrepl` for those."}},
      {"two, the third without partners", {kBase, kConfig}, "fail", "No inbound replication for: Schema",
       {"Domain: could not read repsFrom ", "Configuration: could not read repsFrom ",
        "Schema: no inbound replication partners",
        "Note: partner health and last-success times are not yet decoded — run `samba-tool drs showrepl` for those."}},
      // Nothing read is no evidence of partners: not judged, each failure named, no note.
      {"all three", {kBase, kConfig, schema}, "skip", "Could not read repsFrom on any partition",
       {"Domain: could not read repsFrom ", "Configuration: could not read repsFrom ", "Schema: could not read repsFrom "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDomain d;
    for (const auto& dn : c.unreadable) d.entries.erase(dn);
    const HealthReport r = run_against(d);
    const HealthCheck& repl = check_of(r, "replication");
    EXPECT_EQ(repl.status, c.status);
    EXPECT_EQ(repl.summary, c.summary);
    EXPECT_EQ(repl.remediation.has_value(), c.status == "fail");
    std::vector<std::string> heads;
    for (const auto& line : repl.detail) {
      heads.push_back(line.substr(0, line.find('(')));
      if (line.find("could not read repsFrom") != std::string::npos) {
        EXPECT_NE(line.find("(LDAP operation result: rc=32 (noSuchObject)"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(heads, c.lines);
  }
}


// The connection ends at one request of the run: the server stops answering (the operation
// passes its deadline), answers past the size bound, or closes the connection. What was read
// before stays judged; every check that still needed the connection is a skip that names the
// failure, and nothing is sent after it.
TEST(HealthRun, AfterTheConnectionEndsTheRemainingChecksAreSkippedWithTheFailure) {
  using namespace std::chrono_literals;
  const auto deadline = 300ms;
  constexpr std::size_t kBound = 64 * 1024;
  // Short operation deadlines and small answer bounds, for this test's connections alone.
  const auto lowered = std::make_shared<ldap::AnswerBudget>(ldap::LdapLimits{10s, deadline, ldap::kMaxSearchEntries, kBound});
  const std::string timed_out = ldap::operation_timeout_text(deadline);
  const std::string too_large = "search answer too large: more than 65536 bytes";
  const std::string closed = "I/O error: the server closed the connection";
  enum class End { Silence, Oversize, Close };
  using Trigger = std::function<bool(const FakeRequest&)>;
  const auto base_read = [](std::string dn) { return [dn](const FakeRequest& q) { return q.scope == 0 && q.dn == dn; }; };
  const auto filtered = [](std::string filter) {
    return [f = test::ber_filter(filter)](const FakeRequest& q) { return q.filter == f; };
  };
  struct Case {
    std::string what;
    Trigger at;
    End end;
    std::string why;
    size_t judged;  // checks 1..judged of the report keep their verdicts (the LDAPS check always)
    std::vector<std::string> also_judged;  // checks after that which judge what was read before
  };
  const std::vector<Case> cases = {
      {"silent at the root DSE", base_read(""), End::Silence, timed_out, 0, {}},
      {"silent at a DC's host read", base_read("CN=dc2,CN=Servers,CN=Berlin,CN=Sites," + kConfig), End::Silence,
       timed_out, 1, {"functional_levels"}},
      {"silent at the first zone container", filtered("(objectClass=dnsZone)"), End::Silence, timed_out, 2,
       {"functional_levels"}},
      {"silent at the first FSMO read", base_read("CN=Schema," + kConfig), End::Silence, timed_out, 2,
       {"dns_srv", "functional_levels"}},
      {"closed at the delegation search", filtered("(userAccountControl:1.2.840.113556.1.4.803:=524288)"), End::Close,
       closed, 10, {}},
      {"past the bound at the stale-computer search", filtered("(objectClass=computer)"), End::Oversize, too_large, 12,
       {}},
  };
  const HealthReport normal = run_against(ScriptedDomain{}, nullptr, lowered);
  ASSERT_EQ(normal.checks.size(), 14u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const test::FakeScript answers = ScriptedDomain{}.script();
    std::atomic<bool> ended{false};
    const test::FakeScript script = [&](const FakeRequest& req, FakeLdapSession& s) {
      if (ended || !c.at(req)) return answers(req, s);
      ended = true;
      if (c.end == End::Close) return s.close();
      if (c.end == End::Oversize) {
        for (int i = 0; i < 40; ++i) s.entry(req.id, fmt::format("CN=pc{},{}", i, kBase), {{"description", {std::string(4096, 'x')}}});
        s.answer(req);
      }
    };
    std::vector<FakeRequest> seen;
    const HealthReport r = run_against(script, &seen, lowered);
    ASSERT_TRUE(ended);
    // No request follows the one at which the connection ended.
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(c.at(seen.back())) << seen.back().dn;
    ASSERT_EQ(r.checks.size(), 14u);
    EXPECT_EQ(r.pass_count + r.warn_count + r.fail_count + r.skip_count, 14u);
    for (size_t i = 0; i < r.checks.size(); ++i) {
      const HealthCheck& got = r.checks[i];
      const HealthCheck& usual = normal.checks[i];
      SCOPED_TRACE(got.id);
      const bool judged = i < c.judged || got.id == "ldaps" ||
                          std::find(c.also_judged.begin(), c.also_judged.end(), got.id) != c.also_judged.end();
      if (judged) {
        EXPECT_EQ(got.status, usual.status);
        if (got.id != "clock_skew") EXPECT_EQ(got.summary, usual.summary);  // the skew may tick on
        continue;
      }
      EXPECT_EQ(got.status, "skip");
      EXPECT_EQ(got.summary, fmt::format("Not checked: the directory connection ended ({})", c.why));
      EXPECT_TRUE(got.detail.empty());
      EXPECT_FALSE(got.remediation.has_value());
      EXPECT_TRUE(got.fixes.empty());
      EXPECT_EQ(got.title, usual.title);
      EXPECT_EQ(got.category, usual.category);
    }
  }
}

}  // namespace
}  // namespace dorvane::health
