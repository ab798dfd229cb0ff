/*
 * Lists the zones found below the DNS containers and deletes one zone together with its nodes.
 * Listing treats a failed search like an empty one, while deletion hands the first failure back to
 * its caller. A delete goes from the asked name to a DN and back to a name: the guard sees both
 * names, and the two must agree before anything is removed. No step is undone, so a failure
 * partway leaves the zone object with the nodes not yet deleted.
 */
#include "directory/dns_zone_directory.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "directory/dn.hpp"
#include "directory/lookups.hpp"
#include "directory/write.hpp"
#include "util/text.hpp"

namespace dorvane::directory {

asio::awaitable<std::vector<DnNameRow>> ldap_list_zones(DirectoryConnection& conn) {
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

Status zone_delete_guard(std::string_view zone, std::string_view base_dn) {
  const std::string name = to_lower_unicode(zone);
  if (name == to_lower_unicode(dn_to_domain(base_dn)))
    return fail(fmt::format("'{}' is the domain's own zone and cannot be deleted from Dorvane", zone));
  if (name.starts_with("_msdcs.") || name == "rootdnsservers")
    return fail(fmt::format("'{}' is an internal zone and cannot be deleted", zone));
  return {};
}

std::string zone_name_of_dn(std::string_view dn) {
  // Without a comma, find gives npos and substr keeps the whole text. "DC=example.com,CN=x" is cut
  // to "DC=example.com" and gives "example.com".
  std::string_view first = dn.substr(0, dn.find(','));
  std::size_t eq = first.find('=');
  if (eq == std::string_view::npos) return {};
  return std::string(first.substr(eq + 1));
}

asio::awaitable<Result<std::size_t>> ldap_delete_zone(DirectoryConnection& conn, std::string zone) {
  // Every check on the name comes before any directory traffic, and again on the name the
  // directory gives back, so that a look-up can never lead to a zone other than the one asked.
  if (auto checked = zone_name_check(zone); !checked) co_return std::move(checked).take_error();
  if (auto guarded = zone_delete_guard(zone, conn.base_dn); !guarded) co_return std::move(guarded).take_error();
  auto zone_dn = co_await find_zone_dn(conn.handle, conn.base_dn, zone);
  if (!zone_dn) co_return std::move(zone_dn).take_error();
  const std::string found = zone_name_of_dn(*zone_dn);
  if (auto guarded = zone_delete_guard(found, conn.base_dn); !guarded) co_return std::move(guarded).take_error();
  // ASCII folding is enough because zone_name_check let only ASCII labels through: "Example.com"
  // matches "example.com", while "a.example.com" is refused.
  if (found.size() != zone.size() || ascii_lower(found) != ascii_lower(zone))
    co_return fail(fmt::format("Asked to delete '{}' but the directory returned '{}'; nothing was deleted", zone, found));

  std::vector<std::string> attrs{"dc"};
  // One level only: a child that has entries of its own is refused by the directory, as LDAP
  // deletes leaf entries only, and that ends the loop below.
  auto children = co_await search_entries(conn.handle, *zone_dn, Scope::OneLevel, "(objectClass=*)", std::move(attrs));
  if (!children) co_return std::move(children).take_error();

  std::size_t deleted = 0;
  for (const auto& child : *children) {
    auto r = co_await conn.handle.del(child.dn);
    if (auto st = write_outcome(r, fmt::format("Failed to delete {}: ", child.dn)); !st)
      co_return std::move(st).take_error();
    ++deleted;
  }
  // The zone object goes last for the same reason: it can be deleted only once nothing is left
  // below it.
  auto r = co_await conn.handle.del(*zone_dn);
  if (auto st = write_outcome(r, "Failed to delete zone: "); !st) co_return std::move(st).take_error();
  co_return deleted;
}

}  // namespace dorvane::directory
