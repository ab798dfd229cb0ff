// The health report's pure parts: the model and its builders, the small helpers of the run,
// the time arithmetic, and the judgements of checks 1, 2, 5 and 6 from given facts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory/dns_record_format.hpp"
#include "health/context.hpp"
#include "health/dns_level_checks.hpp"
#include "health/domain_checks.hpp"
#include "health/report.hpp"
#include "health/run.hpp"

namespace dorvane::health {
namespace {

// --- Model ----------------------------------------------------------------------------------

TEST(HealthModel, NewCheckDefaultsAndBuilderChain) {
  // The three arguments are id, group and title. A new check starts as skip with no summary, so
  // the status reads as "not judged" until a builder sets it.
  HealthCheck c = new_check("clock_skew", "Time", "Clock skew");
  EXPECT_EQ(c.status, "skip");
  EXPECT_EQ(c.summary, "");
  EXPECT_TRUE(c.detail.empty());
  EXPECT_FALSE(c.remediation);
  EXPECT_TRUE(c.fixes.empty());
  EXPECT_FALSE(c.link);

  // The builders take the check by value and hand it back, so each result has to be assigned to c
  // again; a moved-from c must not be read. Calling set_status or set_remediation twice leaves the
  // later value, while push_detail appends in call order.
  c = set_status(std::move(c), kStatusWarn, "first");
  c = set_status(std::move(c), kStatusFail, "second");
  c = set_remediation(std::move(c), "one");
  c = set_remediation(std::move(c), "two");
  c = push_detail(std::move(c), "a");
  c = push_detail(std::move(c), "b");
  // A nullopt fix adds nothing, so a caller can pass on an optional fix without testing it first.
  // That is why the size below is 1 after two push_fix calls.
  c = push_fix(std::move(c), std::nullopt);
  c = push_fix(std::move(c), FixGroup{"zero_machine_quota", "Set quota to 0", "explain", {}});
  EXPECT_EQ(c.status, "fail");
  EXPECT_EQ(c.summary, "second");
  EXPECT_EQ(c.remediation, "two");
  EXPECT_EQ(c.detail, (std::vector<std::string>{"a", "b"}));
  // ASSERT rather than EXPECT, because the next line indexes fixes[0] and must not run on an empty
  // vector.
  ASSERT_EQ(c.fixes.size(), 1u);
  EXPECT_EQ(c.fixes[0].kind, "zero_machine_quota");
}

TEST(HealthModel, CountStatuses) {
  struct Case {
    std::vector<std::string> statuses;
    uint64_t pass, warn, fail, skip;
  };
  const std::vector<Case> cases = {
      {{}, 0, 0, 0, 0},
      {{"pass", "warn", "fail", "skip", "pass"}, 2, 1, 1, 1},
      {{"PASS", "passed", "", "skip"}, 0, 0, 0, 1},  // only the exact words count
  };
  for (const auto& c : cases) {
    HealthReport r;
    // A stale count that count_statuses has to overwrite, not add to: the first case has no checks
    // and expects pass_count 0, not 99.
    r.pass_count = 99;
    for (const auto& s : c.statuses) r.checks.push_back(set_status(new_check("x", "Time", "X"), s, ""));
    r = count_statuses(std::move(r));
    EXPECT_EQ(r.pass_count, c.pass);
    EXPECT_EQ(r.warn_count, c.warn);
    EXPECT_EQ(r.fail_count, c.fail);
    EXPECT_EQ(r.skip_count, c.skip);
  }
}

// --- Helpers of the run ---------------------------------------------------------------------

TEST(HealthHelpers, CountNoun) {
  // Exactly 1 takes the singular; 0 is plural. The last row is the largest uint64_t, 2^64 - 1,
  // which would come out negative if the number were formatted as signed.
  const std::vector<std::tuple<uint64_t, std::string>> cases = {
      {0, "0 sites"}, {1, "1 site"}, {2, "2 sites"}, {18446744073709551615ULL, "18446744073709551615 sites"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(count_noun(n, "site", "sites"), text);
  // The plural is passed in whole and never formed from the singular, so an abbreviation such as
  // "DCs" keeps its spelling.
  EXPECT_EQ(count_noun(1, "DC", "DCs"), "1 DC");
  EXPECT_EQ(count_noun(3, "DC", "DCs"), "3 DCs");
}

TEST(HealthHelpers, DcFromEntry) {
  std::string guid;
  // The bytes f0 to ff all have the top bit set, so they are negative where char is signed, and a
  // missing cast to unsigned would show up in the hex text. The expected GUID also pins the byte
  // order: the first three fields are reversed (f0 f1 f2 f3 gives f3f2f1f0), the last eight bytes
  // stay in order.
  for (int i = 0; i < 16; ++i) guid.push_back(static_cast<char>(0xf0 + i));
  struct Case {
    Entry entry;
    DcInfo dc;
  };
  // The name comes from the second component of the DN and the site from the fourth, so a DN that
  // ends early leaves the later fields empty instead of failing. An objectGUID that is not 16
  // bytes, here the five of "short", gives an empty GUID. The host name stays empty in all three
  // rows.
  const std::vector<Case> cases = {
      {{"CN=NTDS Settings,CN=DC1,CN=Servers,CN=Berlin,CN=Sites,CN=Configuration,DC=ad,DC=lan", {}, {{"objectGUID", {guid}}}},
       {"DC1", "Berlin", "", "f3f2f1f0-f5f4-f7f6-f8f9-fafbfcfdfeff"}},
      {{"CN=NTDS Settings,CN=DC2,CN=Servers", {}, {{"objectguid", {"short"}}}}, {"DC2", "", "", ""}},
      {{"CN=NTDS Settings", {}, {}}, {"", "", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(dc_from_entry(c.entry), c.dc) << c.entry.dn;
}

// --- Time -----------------------------------------------------------------------------------

TEST(GeneralizedTime, Table) {
  // The first 14 digits are read as UTC and what follows them is ignored: honouring +0200 would
  // give 951775200 instead of 951782400. Failure has to be nullopt, since -1 is a real result one
  // second before the epoch. The last row shows that fields are not range checked; month 13 or
  // hour 99 simply carries through the arithmetic.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"20250101120000.0Z", 1735732800},
      {"20250101120000Z", 1735732800},
      {"19700101000000Z", 0},
      {"19691231235959Z", -1},
      {"20000229000000+0200", 951782400},  // offset ignored
      {"2025010112000", std::nullopt},     // 13 digits
      {"", std::nullopt},
      {"x20250101120000Z", std::nullopt},
      {"20251399996099Z", std::optional<int64_t>(days_from_civil(2025, 13, 99) * 86400 + 99 * 3600 + 60 * 60 + 99)},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_generalized_time(text), want) << text;
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // 30 years of 365 days make 10950, plus 7 leap days up to 1996 gives 10957 for 1 January 2000;
  // 31 days of January and 29 of February bring it to 11017, so 2000 must count as a leap year.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  // 370 years of 365 days are 135050, plus 90 leap days: 93 years divisible by four, less 1700,
  // 1800 and 1900, with 1600 itself kept.
  EXPECT_EQ(days_from_civil(1600, 1, 1), -135140);
}

// --- Check judgements -----------------------------------------------------------------------

TEST(ClockSkew, Thresholds) {
  const int64_t noon = 1735732800;  // 2025-01-01 12:00:00 UTC
  struct Case {
    std::string current_time;
    int64_t now;
    std::string status, summary;
    std::vector<std::string> detail;
    bool remediation;
  };
  // Both limits are inclusive: 59s passes, 60s already warns and 300s already fails. The fourth
  // row puts the DC five minutes ahead of the host, not behind, and gets the same text, so the
  // skew is an absolute difference. A time that cannot be parsed skips the check, with no detail
  // and no remediation, rather than failing it.
  const std::vector<Case> cases = {
      {"20250101120000.0Z", noon + 59, "pass", "59s skew", {"DC clock is 59s from this host's clock"}, false},
      {"20250101120000.0Z", noon + 60, "warn", "60s skew — drifting toward the 300s Kerberos limit",
       {"DC clock is 60s from this host's clock"}, true},
      {"20250101120000.0Z", noon + 300, "fail", "300s skew — past the 300s Kerberos limit",
       {"DC clock is 300s from this host's clock"}, true},
      {"20250101120500Z", noon, "fail", "300s skew — past the 300s Kerberos limit",
       {"DC clock is 300s from this host's clock"}, true},
      {"2025010112000", noon, "skip", "Unparseable currentTime: '2025010112000'", {}, false},
      {"", noon, "skip", "Unparseable currentTime: ''", {}, false},
  };
  for (const auto& c : cases) {
    // The current time is an argument, so the thresholds can be tested to the second without
    // reading a clock.
    const HealthCheck h = clock_skew_from(c.current_time, c.now);
    EXPECT_EQ(h.id, "clock_skew");
    EXPECT_EQ(h.status, c.status) << c.current_time << " " << c.now;
    EXPECT_EQ(h.summary, c.summary);
    EXPECT_EQ(h.detail, c.detail);
    EXPECT_EQ(h.remediation.has_value(), c.remediation);
  }
}

TEST(DcInventory, Table) {
  struct Case {
    std::vector<DcInfo> dcs;
    std::string status, summary;
    std::vector<std::string> detail;
  };
  // No DC at all is a failure. A missing dNSHostName outranks the single-DC warning: the third row
  // has one DC, yet its summary speaks of the host name. Sites are counted once each, so Berlin,
  // Paris, Berlin makes 2, and several DCs in a single site still pass.
  const std::vector<Case> cases = {
      {{}, "fail", "No domain controllers found in the Sites container", {}},
      {{{"DC1", "S", "dc1.ad.lan", ""}}, "warn", "Single domain controller — no redundancy", {"DC1 — site S, dc1.ad.lan"}},
      {{{"DC1", "S", "", ""}}, "warn", "1 DC found, 1 without a dNSHostName", {"DC1 — site S, no dNSHostName"}},
      {{{"DC1", "S", "h1", ""}, {"DC2", "S", "", ""}}, "warn", "2 DCs found, 1 without a dNSHostName",
       {"DC1 — site S, h1", "DC2 — site S, no dNSHostName"}},
      {{{"a", "Berlin", "h", ""}, {"b", "Paris", "h", ""}, {"c", "Berlin", "h", ""}}, "pass", "3 DCs across 2 sites",
       {"a — site Berlin, h", "b — site Paris, h", "c — site Berlin, h"}},
      {{{"a", "X", "h", ""}, {"b", "X", "h", ""}, {"c", "X", "h", ""}}, "pass", "3 DCs across 1 site",
       {"a — site X, h", "b — site X, h", "c — site X, h"}},
  };
  for (const auto& c : cases) {
    HealthContext ctx;
    ctx.dcs = c.dcs;
    const HealthCheck h = dc_inventory(ctx);
    EXPECT_EQ(h.status, c.status) << c.summary;
    EXPECT_EQ(h.summary, c.summary);
    EXPECT_EQ(h.detail, c.detail) << c.summary;
    EXPECT_EQ(h.remediation.has_value(), c.status != "pass");
  }
}

// A DNS index holding the names of a healthy single-DC domain ad.lan.
DnsIndex healthy_index() {
  DnsIndex index;
  // These nine are the service names expected_records asks for in domain ad.lan. Keys are lower
  // case, the form in which the check looks names up.
  for (const char* srv : {"_ldap._tcp.ad.lan", "_ldap._tcp.dc._msdcs.ad.lan", "_kerberos._tcp.ad.lan",
                          "_kerberos._udp.ad.lan", "_kerberos._tcp.dc._msdcs.ad.lan", "_kpasswd._tcp.ad.lan",
                          "_kpasswd._udp.ad.lan", "_gc._tcp.ad.lan", "_ldap._tcp.gc._msdcs.ad.lan"}) {
    index.names[srv] = {"SRV"};
  }
  index.names["dc1.ad.lan"] = {"A", "AAAA"};
  // The label is the GUID that the table test below gives DC1; the two must stay equal, or the
  // "all present" case reports a missing optional record.
  index.names["03020100-0504-0706-0809-0a0b0c0d0e0f._msdcs.ad.lan"] = {"CNAME"};
  // The zone's own name is not an expected record. It makes the index hold 12 names while 11 are
  // checked, so the two numbers in the detail line cannot be mixed up.
  index.names["ad.lan"] = {"SOA", "NS"};
  return index;
}

TEST(DnsSrv, ExpectedRecords) {
  // DC1 has a host name and a GUID, DC2 neither, DC3 a GUID alone. An empty field yields no
  // expected record, so the list is 9 services, 1 host and 2 GUIDs, 12 in all, in that order.
  const std::vector<DcInfo> dcs = {{"DC1", "S", "DC1.Ad.Lan", "g1"}, {"DC2", "S", "", ""}, {"DC3", "S", "", "g3"}};
  const auto list = expected_records("ad.lan", dcs);
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list[0], (ExpectedRecord{"_ldap._tcp.ad.lan", "SRV", true}));
  EXPECT_EQ(list[4], (ExpectedRecord{"_kerberos._tcp.dc._msdcs.ad.lan", "SRV", false}));
  EXPECT_EQ(list[8], (ExpectedRecord{"_ldap._tcp.gc._msdcs.ad.lan", "SRV", false}));
  // The host name is lowered from DC1.Ad.Lan to match the index keys. It is critical (true), while
  // the GUID aliases after it are optional.
  EXPECT_EQ(list[9], (ExpectedRecord{"dc1.ad.lan", "A", true}));
  EXPECT_EQ(list[10], (ExpectedRecord{"g1._msdcs.ad.lan", "CNAME", false}));
  EXPECT_EQ(list[11], (ExpectedRecord{"g3._msdcs.ad.lan", "CNAME", false}));
}

TEST(DnsSrv, Table) {
  const DcInfo dc1{"DC1", "S", "dc1.ad.lan", "03020100-0504-0706-0809-0a0b0c0d0e0f"};
  struct Case {
    const char* what;
    std::vector<std::string> remove;  // names taken out of the healthy index
    std::string domain;
    std::string status, summary;
    std::vector<std::string> tail;  // detail lines after the first
  };
  // One missing critical record is enough to fail, and the summary then counts the critical ones
  // alone: the last case lacks three records but says 2. Its names are removed with the optional
  // _gc first, yet the critical lines come first in the detail.
  const std::vector<Case> cases = {
      {"all present", {}, "ad.lan", "pass", "All expected SRV, host and GUID records present", {}},
      {"domain in capitals", {}, "AD.LAN", "pass", "All expected SRV, host and GUID records present", {}},
      {"one optional", {"_kpasswd._udp.ad.lan"}, "ad.lan", "warn", "1 optional record missing",
       {"missing: _kpasswd._udp.ad.lan (SRV)"}},
      {"critical before optional", {"_gc._tcp.ad.lan", "_ldap._tcp.ad.lan", "_kerberos._udp.ad.lan"}, "ad.lan", "fail",
       "2 critical records missing",
       {"MISSING (critical): _ldap._tcp.ad.lan (SRV)", "MISSING (critical): _kerberos._udp.ad.lan (SRV)",
        "missing: _gc._tcp.ad.lan (SRV)"}},
  };
  for (const auto& c : cases) {
    HealthContext ctx;
    ctx.domain = c.domain;
    ctx.dcs = {dc1};
    ctx.dns = healthy_index();
    for (const auto& n : c.remove) ctx.dns.names.erase(n);
    const HealthCheck h = dns_srv(ctx);
    EXPECT_EQ(h.status, c.status) << c.what;
    EXPECT_EQ(h.summary, c.summary) << c.what;
    ASSERT_FALSE(h.detail.empty()) << c.what;
    // 11 is nine services plus DC1's host and GUID, and does not change with what is removed. The
    // second number is the index size after the removals, for example 11 in the "one optional"
    // case and 9 in the last.
    EXPECT_EQ(h.detail[0], "Checked 11 names against " + std::to_string(ctx.dns.names.size()) +
                               " names present in AD-integrated DNS")
        << c.what;
    EXPECT_EQ(std::vector<std::string>(h.detail.begin() + 1, h.detail.end()), c.tail) << c.what;
  }
}

TEST(DnsSrv, HostOnlyAsAaaaAndIndexErrors) {
  HealthContext ctx;
  ctx.domain = "ad.lan";
  ctx.dcs = {{"DC1", "S", "dc1.ad.lan", ""}, {"DC2", "S", "", ""}};
  ctx.dns = healthy_index();
  // The host record is listed as type A, but an AAAA alone satisfies it, so an IPv6-only host
  // passes. A CNAME under the same name, tried next, does not count as an address.
  ctx.dns.names["dc1.ad.lan"] = {"AAAA"};
  EXPECT_EQ(dns_srv(ctx).status, "pass");
  ctx.dns.names["dc1.ad.lan"] = {"CNAME"};
  EXPECT_EQ(dns_srv(ctx).summary, "1 critical record missing");

  // An index that carries an error skips the check and quotes the error; otherwise an unreadable
  // zone would look like a domain with all its records missing.
  ctx.dns = DnsIndex{{}, "No AD-integrated DNS zones found"};
  const HealthCheck skipped = dns_srv(ctx);
  EXPECT_EQ(skipped.status, "skip");
  EXPECT_EQ(skipped.summary, "DNS zones unreadable: No AD-integrated DNS zones found");
  EXPECT_TRUE(skipped.detail.empty());

  ctx.dns = DnsIndex{};  // no names, no error: every record missing
  EXPECT_EQ(dns_srv(ctx).summary, "6 critical records missing");  // five services and DC1's host
}

TEST(FunctionalLevels, Table) {
  struct Case {
    ldap::AttrValues attrs;
    std::string status, summary;
    std::vector<std::string> detail;
  };
  // Domain and forest must both be at least 4; the first row warns for the forest's 3 alone. The
  // DC's level is shown but not judged, as the third row passes with it at 0. An absent attribute
  // reads as 0, attribute names match in any case, and the comparison is numeric, so 10 passes
  // though its name is unknown.
  const std::vector<Case> cases = {
      {{{"domainFunctionality", {"4"}}, {"forestFunctionality", {"3"}}, {"domainControllerFunctionality", {"4"}}},
       "warn", "Domain at 2008 R2, forest at 2008 — below 2008 R2",
       {"Domain: 2008 R2 (4)", "Forest: 2008 (3)", "DC: 2008 R2 (4)"}},
      {{{"domainFunctionality", {"7"}}, {"forestFunctionality", {"7"}}, {"domainControllerFunctionality", {"7"}}},
       "pass", "Domain and forest at 2008 R2 or better", {"Domain: 2016 (7)", "Forest: 2016 (7)", "DC: 2016 (7)"}},
      {{{"DOMAINFUNCTIONALITY", {"10"}}, {"forestfunctionality", {"4"}}}, "pass",
       "Domain and forest at 2008 R2 or better", {"Domain: unknown (10)", "Forest: 2008 R2 (4)", "DC: 2000 (0)"}},
      {{{"domainFunctionality", {"4"}}, {"domainControllerFunctionality", {"-1"}}}, "warn",
       "Domain at 2008 R2, forest at 2000 — below 2008 R2",
       {"Domain: 2008 R2 (4)", "Forest: 2000 (0)", "DC: unknown (-1)"}},
  };
  for (const auto& c : cases) {
    const HealthCheck h = functional_levels_from(Entry{"", c.attrs, {}});
    EXPECT_EQ(h.id, "functional_levels");
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.summary, c.summary);
    EXPECT_EQ(h.detail, c.detail);
    EXPECT_EQ(h.remediation.has_value(), c.status == "warn");
  }
}

// --- DNS index ------------------------------------------------------------------------------

std::string a_record(const std::string& octets) { return directory::build_dns_record(directory::dns_type::kA, 0, 900, octets); }

TEST(DnsIndexNodes, OwnerNamesAndDistinctTypes) {
  DnsIndex index;
  const std::string aaaa = directory::build_dns_record(directory::dns_type::kAaaa, 0, 900, std::string(16, '\x01'));
  // A record of type 0 with no data: its node is still indexed by name but contributes no type.
  const std::string tombstone = directory::build_dns_record(0, 0, 0, "");
  // The address strings give their length because they contain zero bytes, at which a plain
  // literal would be cut. "@" stands for the zone itself and becomes "ad.lan"; the node with an
  // empty dc value is left out. In "textual" the record sits among the text attributes instead of
  // the binary ones, and both places have to be searched.
  const std::vector<Entry> nodes = {
      {"DC=@", {{"dc", {"@"}}}, {{"dnsRecord", {directory::build_soa_record("dc1.ad.lan", "h.ad.lan", 1, 3600)}}}},
      {"DC=Web", {{"dc", {"Web"}}}, {{"dnsRecord", {a_record(std::string("\x0a\x00\x00\x01", 4)), aaaa, a_record(std::string("\x0a\x00\x00\x02", 4))}}}},
      {"DC=gone", {{"DC", {"gone"}}}, {{"dnsRecord", {tombstone}}}},
      {"DC=textual", {{"dc", {"textual"}}, {"dnsRecord", {a_record("\x01\x02\x03\x04")}}}, {}},
      {"DC=", {{"dc", {""}}}, {{"dnsRecord", {a_record("\x01\x02\x03\x04")}}}},
  };
  index_zone_nodes(index, "ad.lan", nodes);
  // Five nodes give four names. This has to come before the lookups below, since operator[] on a
  // standard map inserts an absent key; it is also what shows that "gone" is listed, because an
  // absent name would read as the same empty vector.
  EXPECT_EQ(index.names.size(), 4u);
  EXPECT_EQ(index.names["ad.lan"], (std::vector<std::string>{"SOA"}));
  // Two A records and one AAAA leave two types: a type is kept once per name, in order of first
  // appearance.
  EXPECT_EQ(index.names["web.ad.lan"], (std::vector<std::string>{"A", "AAAA"}));
  EXPECT_EQ(index.names["gone.ad.lan"], std::vector<std::string>{});  // listed, with no type
  EXPECT_EQ(index.names["textual.ad.lan"], (std::vector<std::string>{"A"}));  // record bytes that read as text
  // A second zone merges under the same key.
  index_zone_nodes(index, "ad.lan", {Entry{"DC=Web", {{"dc", {"web"}}}, {{"dnsrecord", {aaaa}}}}});
  // "web" and the earlier "Web" fall under one lower-case key, and the AAAA seen again is not
  // added twice. The attribute name was in lower case this time and is still found.
  EXPECT_EQ(index.names["web.ad.lan"], (std::vector<std::string>{"A", "AAAA"}));
}

}  // namespace
}  // namespace dorvane::health
