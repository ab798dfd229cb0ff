#pragma once
// Creating an Active Directory-integrated primary DNS zone: the dnsZone object with its zone
// properties, then the apex node "@" with an SOA record and one NS record per domain
// controller. A zone is never left behind without its apex when this system can help it.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "directory/connection.hpp"
#include "directory/ldap.hpp"
#include "ldap/types.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

// Header serial and TTL of the records a new zone starts with.
inline constexpr uint32_t kNewZoneSerial = 1;
inline constexpr uint32_t kNewZoneTtl = 3600;

// The non-empty parts of a text between dots, in order (views into the text).
std::vector<std::string_view> non_empty_parts(std::string_view text);

// The non-empty first `dNSHostName` of each entry, in search order.
std::vector<std::string> dc_host_names(const std::vector<Entry>& entries);

// Removes each text whose lower-cased form equals that of the text kept just before it, so
// that after a case-insensitive sort only the first of each run of equal names stays.
void dedup_ignore_case(std::vector<std::string>& texts);

// Creates the zone (the caller has trimmed the name and, for a forward zone, lower-cased it).
// Failure texts: zone_name_check's, "Zone '{}' already exists", "Could not find the DNS
// partition on this server", the root DSE search's own text, "Could not read the DC's
// dnsHostName", the add's client error text or "Failed to create zone: {}", and
// "Failed to create the zone's apex records: {}" (the zone object is deleted again first).
asio::awaitable<Status> ldap_create_zone(DirectoryConnection& conn, std::string zone);

}  // namespace dorvane::directory
