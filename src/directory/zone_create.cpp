#include "directory/zone_create.hpp"

#include <fmt/format.h>

#include "directory/dn.hpp"
#include "directory/dns_property.hpp"
#include "directory/dns_record.hpp"
#include "directory/dns_zones.hpp"
#include "directory/lookups.hpp"
#include "directory/write.hpp"
#include "util/name_order.hpp"
#include "util/text.hpp"

namespace dorvane::directory {

namespace {

AttrValues zone_attrs(const std::string& zone) {
  return {{"objectClass", {"top", "dnsZone"}}, {"dc", {zone}}, {"dNSProperty", new_zone_properties()}};
}

AttrValues apex_attrs(std::vector<std::string> records) {
  return {{"objectClass", {"top", "dnsNode"}}, {"dc", {"@"}}, {"dnsRecord", std::move(records)}};
}

std::string add_error_text(const Outcome<LdapResult>& out) {
  if (!out.ok()) return out.error().text;
  return result_error(out.value()).text;
}

}  // namespace

std::vector<std::string_view> non_empty_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t dot = text.find('.', start);
    std::size_t end = dot == std::string_view::npos ? text.size() : dot;
    if (end > start) parts.push_back(text.substr(start, end - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::vector<std::string> dc_host_names(const std::vector<Entry>& entries) {
  std::vector<std::string> hosts;
  for (const auto& e : entries) {
    std::string host = first_attr(e, "dNSHostName");
    if (!host.empty()) hosts.push_back(std::move(host));
  }
  return hosts;
}

void dedup_ignore_case(std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  kept.reserve(texts.size());
  std::string last_key;
  for (auto& t : texts) {
    std::string key = to_lower_unicode(t);
    if (!kept.empty() && key == last_key) continue;
    last_key = std::move(key);
    kept.push_back(std::move(t));
  }
  texts = std::move(kept);
}

asio::awaitable<Status> ldap_create_zone(DirectoryConnection& conn, std::string zone) {
  Handle& h = conn.handle;
  const std::string& base = conn.base_dn;

  // 1. The name rules come first, so that a bad name costs no directory traffic.
  if (auto st = zone_name_check(zone); !st) co_return st;

  // 2. A failed lookup counts as "not there": the add below would refuse a duplicate anyway.
  if (auto found = co_await find_zone_dn(h, base, zone); found.ok()) {
    co_return fail(fmt::format("Zone '{}' already exists", zone));
  }

  // 3. The container that holds the domain's zones.
  // (Lists and built texts are named before each co_await: g++ 12 miscompiles braced and
  // owning temporaries inside co_await expressions.)
  const std::vector<std::string> candidates = zone_containers(base);
  std::string container;
  for (const auto& candidate : candidates) {
    std::vector<std::string> attrs = {"dn"};
    auto entries = co_await search_entries(h, candidate, Scope::Base, "(objectClass=*)", std::move(attrs));
    if (entries.ok() && !entries->empty()) {
      container = candidate;
      break;
    }
  }
  if (container.empty()) co_return fail("Could not find the DNS partition on this server");

  // 4. The connected controller is the zone's primary server.
  std::vector<std::string> root_attrs = {"dnsHostName"};
  auto root = co_await search_entries(h, "", Scope::Base, "(objectClass=*)", std::move(root_attrs));
  if (!root.ok()) co_return std::move(root).take_error();
  std::string primary = root->empty() ? std::string() : first_attr(root->front(), "dnsHostName");
  if (primary.empty()) co_return fail("Could not read the DC's dnsHostName");

  // 5. The zone name passed zone_name_check, so it needs no escaping inside the DN.
  const std::string mailbox = fmt::format("hostmaster.{}", dn_to_domain(base));
  const std::string zone_dn = fmt::format("DC={},{}", zone, container);
  // Names that a counted name cannot carry would be stored with wrapped length bytes; refuse
  // them before anything is written.
  if (auto st = dns_name_check(primary); !st) co_return st;
  if (auto st = dns_name_check(mailbox); !st) co_return st;

  // 6. The zone object.
  {
    AttrValues attrs = zone_attrs(zone);
    auto added = co_await h.add(zone_dn, std::move(attrs));
    if (auto st = write_outcome(added, "Failed to create zone: "); !st) co_return st;
  }

  // 7. One NS record per domain controller; a failed search falls back to the primary.
  std::vector<std::string> hosts;
  std::vector<std::string> dc_attrs = {"dNSHostName"};
  const std::string dc_filter =
      fmt::format("(&{}{})", kComputersFilter, account_control_bits_filter(kServerTrustAccount));
  auto dcs = co_await search_entries(h, base, Scope::Subtree, dc_filter, std::move(dc_attrs));
  if (dcs.ok()) hosts = dc_host_names(*dcs);
  std::erase_if(hosts, [](const std::string& host) { return !dns_name_check(host).ok(); });
  sort_by_name(hosts, [](const std::string& host) -> const std::string& { return host; });
  dedup_ignore_case(hosts);
  if (hosts.empty()) hosts.push_back(primary);

  // 8. The apex.
  std::vector<std::string> records;
  records.reserve(hosts.size() + 1);
  records.push_back(build_soa_record(primary, mailbox, kNewZoneSerial, kNewZoneTtl));
  for (const auto& host : hosts) {
    records.push_back(build_dns_record(dns_type::kNs, kNewZoneSerial, kNewZoneTtl, encode_dns_name(host)));
  }
  AttrValues apex = apex_attrs(std::move(records));
  std::string apex_dn = fmt::format("DC=@,{}", zone_dn);
  auto added = co_await h.add(std::move(apex_dn), std::move(apex));
  if (added.ok() && added->rc == 0) co_return Status{};

  // 9. No zone without its SOA: take the zone object away again, whatever that answers.
  std::string why = add_error_text(added);
  (void)co_await h.del(zone_dn);
  co_return fail(fmt::format("Failed to create the zone's apex records: {}", why));
}

}  // namespace dorvane::directory
