#pragma once
// The zones of the DNS zones page: listing the domain's AD-integrated zones, and deleting one
// zone with every node below it, guarded so that the domain's own zone and the internal zones
// are never removed from here.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "directory/connection.hpp"
#include "directory/dns_zones.hpp"
#include "directory/ldap.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

// The zones of the first of the three zone containers whose one-level search gives entries
// (a failed search counts as none), less the internal ones, sorted stably by name byte by
// byte (no case folding). Never fails: an unreadable directory lists no zones.
asio::awaitable<std::vector<DnNameRow>> ldap_list_zones(DirectoryConnection& conn);

// Refuses the domain's own zone ("'{}' is the domain's own zone and cannot be deleted from
// Dorvane") and the internal ones, "_msdcs.…" and "RootDNSServers" ("'{}' is an internal zone
// and cannot be deleted"), in any letter case; the texts name `zone` as given. Pure.
Status zone_delete_guard(std::string_view zone, std::string_view base_dn);

// The zone name a zone DN carries: the text after the first "=" of its first part, as it
// stands (not trimmed, escapes not interpreted); empty when that part has no "=".
std::string zone_name_of_dn(std::string_view dn);

// Deletes the zone named `zone` (as asked, not trimmed) and the entries directly below it,
// children first, stopping at the first failure (what was deleted stays deleted). Gives the
// number of children deleted. Texts: zone_name_check's, the guard's (for the asked and then
// for the found name), find_zone_dn's, "Asked to delete '{}' but the directory returned '{}';
// nothing was deleted", the child search's own text, "Failed to delete {dn}: …",
// "Failed to delete zone: …", or the client's text when a request gets no answer.
asio::awaitable<Result<std::size_t>> ldap_delete_zone(DirectoryConnection& conn, std::string zone);

}  // namespace dorvane::directory
