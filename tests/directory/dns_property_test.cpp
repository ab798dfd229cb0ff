#include "directory/dns_property.hpp"

#include <gtest/gtest.h>

#include "directory/dns_record_format.hpp"

namespace dorvane::directory {
namespace {

// A 32-bit little-endian length as hex.
std::string fmt_len(std::size_t n) {
  std::string le;
  for (int i = 0; i < 4; ++i) le.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return hex_string(le);
}

TEST(DnsProperty, NewZonePropertiesAreByteExact) {
  // id, data (hex); each value is 20 head bytes, the data, and a 32-bit zero.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"01000000", "01000000"},
      {"02000000", "02"},
      {"08000000", "0000000000000000"},
      {"10000000", "a8000000"},
      {"20000000", "a8000000"},
      {"40000000", "00000000"},
      {"12000000", "00000000"},
  };
  auto values = new_zone_properties();
  ASSERT_EQ(values.size(), expected.size());
  const std::vector<std::size_t> sizes = {28, 25, 32, 28, 28, 28, 28};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& [id, data] = expected[i];
    std::string len = fmt_len(data.size() / 2);
    EXPECT_EQ(values[i].size(), sizes[i]) << i;
    EXPECT_EQ(hex_string(values[i]), len + "00000000" "00000000" "01000000" + id + data + "00000000") << i;
  }
}

TEST(DnsProperty, DecodeIsBoundedByTheValue) {
  auto v = build_dns_property(0x40, std::string("\x07\x00\x00\x00", 4));
  auto d = decode_dns_property(v);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->id, 0x40u);
  EXPECT_EQ(d->data, std::string("\x07\x00\x00\x00", 4));
  // Without its trailing zero the value still reads.
  EXPECT_TRUE(decode_dns_property(v.substr(0, 24)).has_value());
  // Data cut short, a head cut short, and a length that points far past the end.
  EXPECT_FALSE(decode_dns_property(v.substr(0, 23)).has_value());
  EXPECT_FALSE(decode_dns_property(v.substr(0, 19)).has_value());
  EXPECT_FALSE(decode_dns_property("").has_value());
  std::string huge = v;
  huge[3] = '\xff';
  EXPECT_FALSE(decode_dns_property(huge).has_value());
  auto empty = decode_dns_property(build_dns_property(2, ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->data, "");
}

}  // namespace
}  // namespace dorvane::directory
