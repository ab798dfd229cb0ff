/*
 * Checks how zone names are validated, how a network is turned into a reverse zone name and how
 * directory entries become zone rows, first with tables of inputs and expected results that need
 * no server. The last part reads a live test domain controller: one search feeds read_zones, a
 * second feeds read_dns_nodes. The decoded records are then compared with samba-tool's reading of
 * the same nodes, both brought to the same sorted text form. That test is skipped when no test
 * controller is configured.
 */
#include "directory/dns_zones.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/testdc.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "directory/connection.hpp"
#include "directory/lookups.hpp"
#include "support/fake_ldap_server.hpp"

#include "directory/dns_record_format.hpp"
#include "directory/dns_records.hpp"
#include "util/text.hpp"

namespace dorvane::directory {
namespace {

// A name that breaks several rules reports the first one in the order of the checks. "..a..b" is
// refused for its outer dots before its empty label, and in "a*b." followed by a 64-character
// label the earlier label is reported.
TEST(ZoneNameCheck, RulesInOrder) {
  const std::string l63(63, 'a');
  const std::string l64(64, 'b');
  // 256 bytes of valid labels: 63 + 1 + 63 + 1 + 63 + 1 + 64 would break a label rule too,
  // so use short labels.
  std::string name256;
  while (name256.size() < 256) name256 += "abc.";
  // The loop stops at exactly 256 bytes, 64 times "abc.", which ends in a dot. Cutting that dot
  // and adding "x" makes the last label "abcx", so length is the one rule broken.
  name256.resize(255);
  name256 += "x";
  ASSERT_EQ(name256.size(), 256u);
  // Dropping the first byte leaves "bc.abc...", 255 bytes and the longest accepted length.
  std::string name255 = name256.substr(1);
  ASSERT_NE(name255.front(), '.');
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "Zone name is required"},
      {name256, "Zone name is too long"},
      {".a.b", "Zone name must not start or end with a dot"},
      {"a.b.", "Zone name must not start or end with a dot"},
      {"..a..b", "Zone name must not start or end with a dot"},
      {"a..b", "Zone name must not contain an empty label"},
      {"localhost", "Zone name must be fully qualified, for example example.com"},
      {"a." + l64 + ".c", "Label '" + l64 + "' is longer than 63 characters"},
      {"a*b." + l64, "Label 'a*b' has characters that are not allowed"},
      {"my zone.test", "Label 'my zone' has characters that are not allowed"},
      {"a.b/c", "Label 'b/c' has characters that are not allowed"},
      {"+10.1.in-addr.arpa", "Label '+10' has characters that are not allowed"},
      {"caf\xC3\xA9.test", "Label 'caf\xC3\xA9' has characters that are not allowed"},
      {"a.b,c", "Label 'b,c' has characters that are not allowed"},
  };
  for (const auto& [name, text] : refused) {
    auto st = zone_name_check(name);
    // Stops the test here if the name was accepted, since the next line reads the error.
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error(), text) << name;
  }
  // Covers the upper limits, a 63-character label and a 255-byte name, along with capitals,
  // digits, hyphens and underscores.
  for (const std::string& ok : {std::string("dorvane.test"), std::string("_msdcs.Dorvane.TEST"),
                                std::string("10.168.192.in-addr.arpa"), l63 + ".x-y_z", name255}) {
    EXPECT_TRUE(zone_name_check(ok).ok()) << ok;
  }
}

TEST(ReverseZoneName, Networks) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"192.168.10", "10.168.192.in-addr.arpa"},
      {"192.168.10.0", "10.168.192.in-addr.arpa"},
      {"192.168.10.0/24", "10.168.192.in-addr.arpa"},
      {"172.16/16", "16.172.in-addr.arpa"},
      {"10.1.2.3/8", "10.in-addr.arpa"},
      {"10/8", "10.in-addr.arpa"},
      {"192.168.10.5", "5.10.168.192.in-addr.arpa"},
      {"  192.168.10. \t", "10.168.192.in-addr.arpa"},
      {"192.168.10...", "10.168.192.in-addr.arpa"},
      {"192..168.10", "10.168.192.in-addr.arpa"},
      {"010.001.2", "2.001.010.in-addr.arpa"},
      {"+10.1", "1.+10.in-addr.arpa"},
      {"192.168.10.0/+24", std::nullopt},
      {"192.168.10.0/024", std::nullopt},
      {"192.168.10.0/08", std::nullopt},
      {"192.168.10.0/-24", std::nullopt},
      {"10/24", std::nullopt},
      {"192.168.10.0/23", std::nullopt},
      {"192.168.10.0/32", std::nullopt},
      {"192.168.10.0/", std::nullopt},
      {"192.168.10.0/ 24", std::nullopt},
      {"192.168.10.0/256", std::nullopt},
      {"192.168.10.0/24/1", std::nullopt},
      {"300.1.2", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1.2 .3", std::nullopt},
      {"a.b.c", std::nullopt},
      {"", std::nullopt},
      {"...", std::nullopt},
      {"/24", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(reverse_zone_name(in), out) << "'" << in << "'";
}

Entry entry(std::string dn, AttrValues text, AttrValues bytes = {}) {
  return Entry{std::move(dn), std::move(text), std::move(bytes)};
}

// Rows keep the order of the entries, so b.test stays before a.test. RootDNSServers is matched in
// its exact case, which is why the lowercase spelling remains. An entry whose dc is missing, empty
// or without values gives no row, even if it has a name attribute.
TEST(ReadZones, LeavesOutInternalAndUnnamedZones) {
  std::vector<Entry> entries;
  entries.push_back(entry("DC=b.test,CN=M", {{"dc", {"b.test"}}}));
  entries.push_back(entry("DC=RootDNSServers,CN=M", {{"dc", {"RootDNSServers"}}}));
  entries.push_back(entry("DC=rootdnsservers,CN=M", {{"dc", {"rootdnsservers"}}}));
  entries.push_back(entry("DC=_msdcs.b.test,CN=M", {{"dc", {"_msdcs.b.test"}}}));
  entries.push_back(entry("DC=..TrustAnchors,CN=M", {{"dc", {"..TrustAnchors"}}}));
  entries.push_back(entry("DC=nodc,CN=M", {{"name", {"nodc"}}}));
  entries.push_back(entry("DC=empty,CN=M", {{"dc", {""}}}));
  entries.push_back(entry("DC=novalues,CN=M", {{"dc", {}}}));
  // The first attribute of the name in any case is read.
  entries.push_back(entry("DC=a.test,CN=M", {{"DC", {"a.test", "second"}}, {"dc", {"ignored"}}}));
  auto rows = read_zones(std::move(entries));
  EXPECT_EQ(rows, (std::vector<DnNameRow>{{"DC=b.test,CN=M", "b.test"},
                                          {"DC=rootdnsservers,CN=M", "rootdnsservers"},
                                          {"DC=a.test,CN=M", "a.test"}}));
}

}  // namespace
}  // namespace dorvane::directory

// --- Against the test domain controller ----------------------------------------------------

namespace dorvane::directory {
namespace {

// samba-tool's own reading of a node's records, in the decoder's display form:
// "TYPE value ttl" per record, sorted.
std::vector<std::string> samba_records(const std::string& zone, const std::string& node) {
  // Dereferenced without a check, so callers must first make sure a test controller is configured,
  // as the test below does by skipping.
  const test::TestDc& dc = *test::testdc();
  std::string out = test::samba_tool(dc, {"dns", "query", dc.ip, zone, node, "ALL", "-U", "Administrator%" + dc.bind_password}).second;
  std::vector<std::string> records;
  std::istringstream lines(out);
  int sections = 0;
  for (std::string line; std::getline(lines, line);) {
    // The node's own records come in the first "Name=" section; children follow in others.
    if (line.find("Name=") != std::string::npos && line.find("Records=") != std::string::npos) ++sections;
    if (sections != 1) continue;
    auto colon = line.find(": ");
    auto ttl_at = line.rfind("ttl=");
    if (colon == std::string::npos || ttl_at == std::string::npos) continue;
    std::string type = trim_unicode(line.substr(0, colon));
    std::string rest = line.substr(colon + 2, line.rfind(" (flags=") - colon - 2);
    std::string ttl = line.substr(ttl_at + 4, line.find(')', ttl_at) - ttl_at - 4);
    std::string value = rest;
    if (type == "SOA") {
      // The decoder shows this fixed text for an SOA record, so just the type and ttl are really
      // compared.
      value = "(zone authority)";
    } else if (type == "SRV") {  // "target. (port, priority, weight)"
      unsigned port = 0, prio = 0, weight = 0;
      std::string target = rest.substr(0, rest.find(' '));
      // samba-tool prints the port first, the decoder prints it third: "dc1.x.test. (389, 0, 100)"
      // becomes "0 100 389 dc1.x.test".
      std::sscanf(rest.c_str() + rest.find('('), "(%u, %u, %u)", &port, &prio, &weight);
      if (!target.empty() && target.back() == '.') target.pop_back();
      value = fmt::format("{} {} {} {}", prio, weight, port, target);
    } else if (!value.empty() && value.back() == '.') {
      // Host names are printed with a final dot that the decoder's form does not have.
      value.pop_back();
    }
    records.push_back(fmt::format("{} {} {}", type, value, ttl));
  }
  // Sorting here and in our_records makes the comparison independent of record order, while
  // repeated records still count.
  std::sort(records.begin(), records.end());
  return records;
}

// Gathers the decoded records of the nodes with this exact name, in the same "TYPE value ttl"
// form. An unknown name gives an empty list.
std::vector<std::string> our_records(const std::vector<DnsNodeRow>& nodes, std::string_view name) {
  std::vector<std::string> records;
  for (const auto& n : nodes) {
    if (n.name != name) continue;
    for (const auto& r : n.records) records.push_back(fmt::format("{} {} {}", r.record_type, r.value, r.ttl));
  }
  std::sort(records.begin(), records.end());
  return records;
}

TEST(ZoneReadersOnTestDc, ListTheZoneAndDecodeTheNodesAsSambaDoes) {
  auto server = test::testdc_target();
  if (!server) GTEST_SKIP() << "TESTDC_LDAP_URL is not set";
  const std::string domain = test::testdc()->dns_domain;

  std::vector<DnNameRow> zones;
  std::vector<DnsNodeRow> nodes;
  // Filled in by the coroutine and checked after it: the ASSERT macros leave a function with a
  // plain return, which a coroutine does not allow.
  std::string failure;
  bool done = test::run_io([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_with_base(*server);
    if (!conn.ok()) {
      failure = conn.error();
      co_return;
    }
    const std::string container = "CN=MicrosoftDNS,DC=DomainDnsZones," + conn->base_dn;
    std::vector<std::string> zone_attrs = {"dc"};
    auto z = co_await search_entries(conn->handle, container, Scope::OneLevel, "(objectClass=dnsZone)",
                                     std::move(zone_attrs));
    if (!z.ok()) {
      failure = z.error();
      co_return;
    }
    // Takes over the search result, so z must not be read after this.
    zones = read_zones(std::move(*z));
    std::vector<std::string> node_attrs = {"dc", "dnsRecord"};
    std::string zone_dn = "DC=" + domain + "," + container;
    auto n = co_await search_entries(conn->handle, std::move(zone_dn), Scope::OneLevel, "(objectClass=dnsNode)",
                                     std::move(node_attrs));
    if (!n.ok()) {
      failure = n.error();
      co_return;
    }
    nodes = read_dns_nodes(std::move(*n));
  });
  // Checked before the failure text, because a run that did not finish could leave that text empty
  // with nothing read.
  ASSERT_TRUE(done);
  ASSERT_EQ(failure, "");

  // Built from the configured base DN, while the search used the one found on connecting, so the
  // match below also needs the two to agree.
  const std::string zone_dn = "DC=" + domain + ",CN=MicrosoftDNS,DC=DomainDnsZones," + test::testdc()->base_dn;
  EXPECT_NE(std::find(zones.begin(), zones.end(), DnNameRow{zone_dn, domain}), zones.end());
  for (const auto& z : zones) EXPECT_NE(z.name, "RootDNSServers");

  for (const char* node : {"@", "dc1", "_ldap._tcp", "_kerberos._tcp"}) {
    auto expected = samba_records(domain, node);
    // Without this, a node that neither side could read would compare as two equal empty lists.
    ASSERT_FALSE(expected.empty()) << node;
    EXPECT_EQ(our_records(nodes, node), expected) << node;
  }
  // Checks the SRV record against a literal, priority 0, weight 100, port 389 and ttl 900, so the
  // result does not rest on the parsing in samba_records alone.
  auto srv = our_records(nodes, "_ldap._tcp");
  EXPECT_EQ(srv, std::vector<std::string>{"SRV 0 100 389 " + test::testdc()->dc_fqdn + " 900"});
}

}  // namespace
}  // namespace dorvane::directory
