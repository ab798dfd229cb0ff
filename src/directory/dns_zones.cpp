#include "directory/dns_zones.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "directory/dn.hpp"
#include "directory/dns_property.hpp"
#include "directory/dns_record_format.hpp"
#include "directory/lookups.hpp"
#include "directory/write.hpp"
#include "util/name_order.hpp"
#include "util/text.hpp"

namespace dorvane::directory {

namespace {

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A decimal number 0-255: digits (leading zeros allowed) with an optional leading "+".
bool is_octet_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return false;
  }
  return true;
}

AttrValues zone_attrs(const std::string& zone) {
  return {{"objectClass", {"top", "dnsZone"}}, {"dc", {zone}}, {"dNSProperty", new_zone_properties()}};
}

AttrValues apex_attrs(std::vector<std::string> records) {
  return {{"objectClass", {"top", "dnsNode"}}, {"dc", {"@"}}, {"dnsRecord", std::move(records)}};
}

std::string add_error_text(const Result<LdapResult>& out) {
  if (!out.ok()) return out.error();
  return result_error(out.value()).text;
}

// The non-empty first `dNSHostName` of each entry, in search order.
std::vector<std::string> dc_host_names(const std::vector<Entry>& entries) {
  std::vector<std::string> hosts;
  for (const auto& e : entries) {
    std::string host = first_attr(e, "dNSHostName");
    if (!host.empty()) hosts.push_back(std::move(host));
  }
  return hosts;
}

// Removes each text whose lower-cased form equals that of the text kept just before it, so
// that after a case-insensitive sort only the first of each run of equal names stays.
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

}  // namespace

Status zone_name_check(std::string_view name) {
  if (name.empty()) return fail("Zone name is required");
  if (name.size() > 255) return fail("Zone name is too long");
  if (name.front() == '.' || name.back() == '.') return fail("Zone name must not start or end with a dot");
  if (name.find("..") != std::string_view::npos) return fail("Zone name must not contain an empty label");
  if (name.find('.') == std::string_view::npos) {
    return fail("Zone name must be fully qualified, for example example.com");
  }
  for (std::string_view label : split(name, '.')) {
    if (label.size() > 63) return fail(fmt::format("Label '{}' is longer than 63 characters", label));
    for (char c : label) {
      if (!is_label_char(c)) return fail(fmt::format("Label '{}' has characters that are not allowed", label));
    }
  }
  return {};
}

std::optional<std::string> reverse_zone_name(std::string_view network) {
  std::string text = trim_unicode(network);
  while (!text.empty() && text.back() == '.') text.pop_back();
  std::string_view address = text;
  std::optional<std::string_view> prefix;
  if (std::size_t slash = address.find('/'); slash != std::string_view::npos) {
    prefix = address.substr(slash + 1);
    address = address.substr(0, slash);
  }
  auto parts = split_non_empty(address, '.');
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  for (auto p : parts) {
    if (!is_octet_number(p)) return std::nullopt;
  }
  std::size_t use = parts.size();
  if (prefix) {
    // The prefix length is written plainly: a sign or leading zeros ("/+24", "/024") are
    // allowed in the address parts only.
    std::string_view p = *prefix;
    if (p == "8") use = 1;
    else if (p == "16") use = 2;
    else if (p == "24") use = 3;
    else return std::nullopt;
    if (use > parts.size()) return std::nullopt;
  } else if (parts.size() == 4 && parts[3] == "0") {
    use = 3;
  }
  std::string out;
  for (std::size_t i = use; i-- > 0;) {
    out.append(parts[i]);
    out.push_back('.');
  }
  out += "in-addr.arpa";
  return out;
}

std::vector<DnNameRow> read_zones(const std::vector<Entry>& entries) {
  std::vector<DnNameRow> rows;
  for (const auto& e : entries) {
    std::string name = first_attr(e, "dc");
    if (name.empty() || name[0] == '_' || name[0] == '.' || name == "RootDNSServers") continue;
    rows.push_back(DnNameRow{e.dn, std::move(name)});
  }
  return rows;
}

asio::awaitable<std::vector<DnNameRow>> list_zones(DirectoryConnection& conn) {
  std::vector<Entry> kept;
  for (auto& container : zone_containers(conn.base_dn)) {
    std::vector<std::string> attrs{"dc"};
    auto entries = co_await search_entries(conn.handle, std::move(container), Scope::OneLevel, kDnsZonesFilter,
                                           std::move(attrs));
    if (!entries || entries->empty()) continue;
    // The first container that holds zones ends the search, even when every zone in it is
    // an internal one that the rows leave out.
    kept = std::move(*entries);
    break;
  }
  auto rows = read_zones(kept);
  std::stable_sort(rows.begin(), rows.end(), [](const DnNameRow& a, const DnNameRow& b) { return a.name < b.name; });
  co_return rows;
}

asio::awaitable<Status> create_zone(DirectoryConnection& conn, std::string zone) {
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
    auto entry = co_await read_entry(h, candidate, std::move(attrs));
    if (entry.ok()) {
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

Status zone_delete_guard(std::string_view zone, std::string_view base_dn) {
  const std::string name = to_lower_unicode(zone);
  if (name == to_lower_unicode(dn_to_domain(base_dn)))
    return fail(fmt::format("'{}' is the domain's own zone and cannot be deleted from Dorvane", zone));
  if (name.starts_with("_msdcs.") || name == "rootdnsservers")
    return fail(fmt::format("'{}' is an internal zone and cannot be deleted", zone));
  return {};
}

std::string zone_name_of_dn(std::string_view dn) {
  std::string_view first = dn.substr(0, dn.find(','));
  std::size_t eq = first.find('=');
  if (eq == std::string_view::npos) return {};
  return std::string(first.substr(eq + 1));
}

asio::awaitable<Result<std::size_t>> delete_zone(DirectoryConnection& conn, std::string zone) {
  // Every check on the name comes before any directory traffic, and again on the name the
  // directory gives back, so that a look-up can never lead to a zone other than the one asked.
  if (auto checked = zone_name_check(zone); !checked) co_return std::move(checked).take_error();
  if (auto guarded = zone_delete_guard(zone, conn.base_dn); !guarded) co_return std::move(guarded).take_error();
  auto zone_dn = co_await find_zone_dn(conn.handle, conn.base_dn, zone);
  if (!zone_dn) co_return std::move(zone_dn).take_error();
  const std::string found = zone_name_of_dn(*zone_dn);
  if (auto guarded = zone_delete_guard(found, conn.base_dn); !guarded) co_return std::move(guarded).take_error();
  if (found.size() != zone.size() || ascii_lower(found) != ascii_lower(zone))
    co_return fail(fmt::format("Asked to delete '{}' but the directory returned '{}'; nothing was deleted", zone, found));

  std::vector<std::string> attrs{"dc"};
  auto children = co_await search_entries(conn.handle, *zone_dn, Scope::OneLevel, "(objectClass=*)", std::move(attrs));
  if (!children) co_return std::move(children).take_error();

  std::size_t deleted = 0;
  for (const auto& child : *children) {
    auto r = co_await conn.handle.del(child.dn);
    if (auto st = write_outcome(r, fmt::format("Failed to delete {}: ", child.dn)); !st)
      co_return std::move(st).take_error();
    ++deleted;
  }
  auto r = co_await conn.handle.del(*zone_dn);
  if (auto st = write_outcome(r, "Failed to delete zone: "); !st) co_return std::move(st).take_error();
  co_return deleted;
}

}  // namespace dorvane::directory
