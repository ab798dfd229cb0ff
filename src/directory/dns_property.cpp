/*
 * Packs and unpacks zone property values: a fixed head of five little-endian fields, then the
 * data. build_dns_property and decode_dns_property must agree on the head's offsets, and
 * new_zone_properties puts the former to use for a new zone's set.
 */
#include "directory/dns_property.hpp"

namespace dorvane::directory {

namespace {

void put_le32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

uint32_t get_le32(std::string_view s, std::size_t i) {
  uint32_t v = 0;
  // The uint8_t step matters: a signed char of 0x80 or above would otherwise spread its sign over
  // the higher bytes.
  for (std::size_t k = 0; k < 4; ++k) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[i + k])) << (8 * k);
  return v;
}

std::string le32(uint32_t v) {
  std::string s;
  put_le32(s, v);
  return s;
}

// Five fields of four bytes each.
constexpr std::size_t kHeadSize = 20;

}  // namespace

std::string build_dns_property(uint32_t id, std::string_view data) {
  std::string out;
  out.reserve(kHeadSize + data.size() + 4);
  put_le32(out, static_cast<uint32_t>(data.size()));
  put_le32(out, 0);  // name_length
  put_le32(out, 0);  // flag
  put_le32(out, 1);  // version
  put_le32(out, id);
  out.append(data);
  put_le32(out, 0);
  return out;
}

std::optional<DnsPropertyValue> decode_dns_property(std::string_view value) {
  if (value.size() < kHeadSize) return std::nullopt;
  uint32_t length = get_le32(value, 0);
  // The size test above keeps this subtraction from wrapping.
  if (length > value.size() - kHeadSize) return std::nullopt;
  // The id is the fifth field, hence offset 16.
  return DnsPropertyValue{get_le32(value, 16), std::string(value.substr(kHeadSize, length))};
}

std::vector<std::string> new_zone_properties() {
  namespace id = dns_property_id;
  return {
      build_dns_property(id::kZoneType, le32(1)),                     // primary zone
      build_dns_property(id::kZoneAllowUpdate, std::string(1, '\x02')),  // secure updates only
      build_dns_property(id::kZoneSecureTime, std::string(8, '\0')),
      build_dns_property(id::kZoneNorefreshInterval, le32(168)),     // hours
      build_dns_property(id::kZoneRefreshInterval, le32(168)),       // hours
      build_dns_property(id::kZoneAgingState, le32(0)),              // aging off
      build_dns_property(id::kZoneAgingEnabledTime, le32(0)),
  };
}

}  // namespace dorvane::directory
