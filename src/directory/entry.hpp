#pragma once
// Reading values out of one search entry. Attribute names compare without regard to ASCII
// case, as LDAP defines them: the directory chooses the case of the names it returns, and it
// need not be the case they were asked in. No reader allocates to compare a name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/ldap.hpp"

namespace dorvane::directory {

// Whether two attribute names are the same name (ASCII letters compared without case): the
// LDAP client's rule, which its own look-ups follow.
using ldap::same_attribute_name;

// All text values of the attribute; empty when the entry has none (byte values are not text
// values). The reference lives as long as the entry.
const std::vector<std::string>& attr_values(const Entry& entry, std::string_view name);

// All byte values of the attribute (values that are not all valid UTF-8); empty when none.
const std::vector<std::string>& attr_bytes(const Entry& entry, std::string_view name);

// The values of a binary attribute wherever the client filed them: its byte values, or its
// text values when every value happened to be valid UTF-8 (a GUID or a record can be).
const std::vector<std::string>& attr_octets(const Entry& entry, std::string_view name);

// The first text value; empty when the attribute is missing, has no value or holds byte
// values only.
std::string first_attr(const Entry& entry, std::string_view name);

// first_attr moved out of the entry instead of copied (the entry keeps an empty value).
std::string take_first_attr(Entry& entry, std::string_view name);

// The first text value read by parse_i64; none when it is missing or not a number.
std::optional<int64_t> attr_number(const Entry& entry, std::string_view name);

// attr_number, 0 when there is none.
int64_t attr_i64(const Entry& entry, std::string_view name);

// attr_number limited to the signed 32-bit range; 0 for anything else.
int32_t attr_i32(const Entry& entry, std::string_view name);

// The number rule of directory values: an optional single "+" or "-" and one or more ASCII
// digits, nothing else (no white space), within the signed 64-bit range.
std::optional<int64_t> parse_i64(std::string_view text);

// The text form of a 16-byte GUID in its little-endian layout; empty for any other length.
std::string guid_to_string(std::string_view bytes);

}  // namespace dorvane::directory
