/*
 * Reads attribute values out of a search entry and turns them into texts, numbers or GUID strings.
 * Missing attributes give empty results instead of errors, and the integer readers share one
 * strict parser. The list readers return references, so their results are valid only while the
 * entry lives unchanged.
 */
#include "directory/entry.hpp"

#include <charconv>
#include <climits>

namespace dorvane::directory {

namespace {

// Stands in for a missing attribute; it has static storage because callers receive a reference to
// it.
const std::vector<std::string> kNoValues;

const std::string* first_text(const Entry& entry, std::string_view name) {
  const auto* values = entry.text(name);
  return values == nullptr || values->empty() ? nullptr : &values->front();
}

}  // namespace

const std::vector<std::string>& attr_values(const Entry& entry, std::string_view name) {
  const auto* values = entry.text(name);
  return values != nullptr ? *values : kNoValues;
}

const std::vector<std::string>& attr_bytes(const Entry& entry, std::string_view name) {
  const auto* values = entry.bytes(name);
  return values != nullptr ? *values : kNoValues;
}

const std::vector<std::string>& attr_octets(const Entry& entry, std::string_view name) {
  // An attribute present among the byte values but with an empty list still falls through to the
  // text values.
  if (const auto* values = entry.bytes(name); values != nullptr && !values->empty()) return *values;
  return attr_values(entry, name);
}

std::string first_attr(const Entry& entry, std::string_view name) {
  const std::string* value = first_text(entry, name);
  return value != nullptr ? *value : std::string();
}

std::string take_first_attr(Entry& entry, std::string_view name) {
  // The value is moved out but its slot stays in the list, so a later read of the same attribute
  // finds a moved-from string. The first attribute with a matching name settles the result, even
  // when it has no values.
  for (auto& [attr, values] : entry.attrs)
    if (same_attribute_name(attr, name)) return values.empty() ? std::string() : std::move(values.front());
  return {};
}

std::optional<int64_t> attr_number(const Entry& entry, std::string_view name) {
  const std::string* value = first_text(entry, name);
  if (value == nullptr) return std::nullopt;
  return parse_i64(*value);
}

// Zero also stands for a missing or unreadable number; callers that must tell these apart need
// attr_number.
int64_t attr_i64(const Entry& entry, std::string_view name) { return attr_number(entry, name).value_or(0); }

int32_t attr_i32(const Entry& entry, std::string_view name) {
  auto v = attr_number(entry, name);
  // Out-of-range values give 0 instead of wrapping: "2147483648" is one above INT32_MAX and reads
  // as 0.
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return 0;
  return static_cast<int32_t>(*v);
}

std::optional<int64_t> parse_i64(std::string_view text) {
  // One optional sign, then digits only. from_chars takes a "-" but not a "+", so a "+" is
  // dropped first, once the rest is known to be digits.
  size_t digits_from = (!text.empty() && (text.front() == '+' || text.front() == '-')) ? 1 : 0;
  // Catches both empty text and a lone sign, which also makes the front() below valid.
  if (digits_from == text.size()) return std::nullopt;
  for (char c : text.substr(digits_from))
    if (c < '0' || c > '9') return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow ends here: "9223372036854775808" is all digits but one above the int64_t maximum, so
  // it gives none.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string guid_to_string(std::string_view bytes) {
  if (bytes.size() != 16) return {};
  // Source index of each output byte, with -1 for a hyphen. The first three groups are stored
  // little-endian, so bytes 00 01 02 … 0f give "03020100-0504-0706-0809-0a0b0c0d0e0f".
  static constexpr int kOrder[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i : kOrder) {
    if (i < 0) {
      out.push_back('-');
      continue;
    }
    // Unsigned, since a negative char would shift to a negative index into kHex.
    const auto b = static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace dorvane::directory
