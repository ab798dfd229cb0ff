#pragma once
// The DNS zones of a domain: the rules a zone name meets, the reverse zone of a typed IPv4
// network, listing the AD-integrated zones, creating a primary zone (the dnsZone object with
// its zone properties, then the apex node "@" with an SOA record and one NS record per domain
// controller), and deleting one zone with every node below it, guarded so that the domain's
// own zone and the internal zones are never removed.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/connection.hpp"
#include "directory/dn_name_row.hpp"
#include "directory/ldap.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

// Header serial and TTL of the records a new zone starts with.
inline constexpr uint32_t kNewZoneSerial = 1;
inline constexpr uint32_t kNewZoneTtl = 3600;

// Success, or the text of the first rule the name breaks (length, dots, labels of at most
// 63 bytes made of ASCII letters, digits, "-" and "_"). Changes nothing.
Status zone_name_check(std::string_view name);

// "192.168.10", "192.168.10.0" or "192.168.10.0/24" → "10.168.192.in-addr.arpa"; none when
// the text is not such a network (prefixes 8, 16 and 24 only).
std::optional<std::string> reverse_zone_name(std::string_view network);

// One row per `dnsZone` entry named by its first `dc`, leaving out the unnamed, the internal
// ones ("_…", ".…") and "RootDNSServers". Search order is kept.
std::vector<DnNameRow> read_zones(const std::vector<Entry>& entries);

// The zones of the first of the three zone containers whose one-level search gives entries
// (a failed search counts as none), less the internal ones, sorted stably by name byte by
// byte (no case folding). Never fails: an unreadable directory lists no zones.
asio::awaitable<std::vector<DnNameRow>> list_zones(DirectoryConnection& conn);

// Creates the zone (the caller has trimmed the name and, for a forward zone, lower-cased it).
// The NS records name the domain controllers' dNSHostName values in name order, each name
// once whatever its letter case, or the connected controller alone when none can be read.
// Failure texts: zone_name_check's, "Zone '{}' already exists", "Could not find the DNS
// partition on this server", the root DSE search's own text, "Could not read the DC's
// dnsHostName", the add's client error text or "Failed to create zone: {}", and
// "Failed to create the zone's apex records: {}" (the zone object is deleted again first).
// A zone is never left behind without its apex when this system can help it.
asio::awaitable<Status> create_zone(DirectoryConnection& conn, std::string zone);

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
asio::awaitable<Result<std::size_t>> delete_zone(DirectoryConnection& conn, std::string zone);

}  // namespace dorvane::directory
