#pragma once
// The byte layout of a zone's `dNSProperty` values (MS-DNSP DNS_PROPERTY_VALUE): five 32-bit
// little-endian fields, the property data, and a trailing 32-bit zero.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::directory {

// Property ids of the values a new zone carries.
namespace dns_property_id {
inline constexpr uint32_t kZoneType = 0x01;
inline constexpr uint32_t kZoneAllowUpdate = 0x02;
inline constexpr uint32_t kZoneSecureTime = 0x08;
inline constexpr uint32_t kZoneNorefreshInterval = 0x10;
inline constexpr uint32_t kZoneAgingEnabledTime = 0x12;
inline constexpr uint32_t kZoneRefreshInterval = 0x20;
inline constexpr uint32_t kZoneAgingState = 0x40;
}  // namespace dns_property_id

// One stored property as read back: its id and its data.
struct DnsPropertyValue {
  uint32_t id = 0;
  std::string data;
};

// data_length, name_length 0, flag 0, version 1, id, then the data and a 32-bit zero.
std::string build_dns_property(uint32_t id, std::string_view data);

// Reads a stored property; none when the value is shorter than its 20-byte head or its data
// length points past the end of the value (the trailing zero is not required).
std::optional<DnsPropertyValue> decode_dns_property(std::string_view value);

// The seven properties of a new directory-integrated primary zone, in the order the directory
// expects them: type primary, secure updates only, secure time 0, no-refresh and refresh
// intervals of 168 hours, aging off, aging enabled time 0.
std::vector<std::string> new_zone_properties();

}  // namespace dorvane::directory
