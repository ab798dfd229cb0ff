/*
 * Gives templates their view of JSON values: whether one counts as true, how two compare, and how
 * one turns into text. Equality and order share compare_numbers, so the two agree on numbers of
 * mixed kinds. Printing and escaping are separate steps that append to the caller's string:
 * append_printed does no escaping itself. Nothing here keeps state between calls.
 */
#include "template_engine/template_values.hpp"

#include <charconv>
#include <compare>
#include <cstdint>
#include <cstdlib>

namespace dorvane::tmpl {
namespace {

// Orders two numbers by value. Integers compare exactly (also across signed and unsigned);
// as soon as one side has a fraction both are compared as doubles.
std::partial_ordering compare_numbers(const Json& a, const Json& b) {
  // is_number_integer() holds for unsigned values too, so the signedness has to be asked for
  // separately.
  if (a.is_number_integer() && b.is_number_integer()) {
    bool au = a.is_number_unsigned();
    bool bu = b.is_number_unsigned();
    if (au && bu) return a.get<std::uint64_t>() <=> b.get<std::uint64_t>();
    if (!au && !bu) return a.get<std::int64_t>() <=> b.get<std::int64_t>();
    if (au) {
      auto bs = b.get<std::int64_t>();
      // A negative value is settled before the cast, which would turn -1 into the largest unsigned
      // number and reverse the answer.
      if (bs < 0) return std::partial_ordering::greater;
      return a.get<std::uint64_t>() <=> static_cast<std::uint64_t>(bs);
    }
    auto as = a.get<std::int64_t>();
    if (as < 0) return std::partial_ordering::less;
    return static_cast<std::uint64_t>(as) <=> b.get<std::uint64_t>();
  }
  // A NaN on either side gives an unordered result, so both the equality and the greater-than test
  // on it come out false.
  return a.get<double>() <=> b.get<double>();
}

// Python's repr of a float: the shortest digits that read back the same, in positional form
// for exponents from -4 to 15 and in scientific form outside.
void append_double(std::string& out, double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e_at = sci.find('e');
  if (e_at == std::string_view::npos) {  // inf, -inf, nan
    out += sci;
    return;
  }
  int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  if (exponent < -4 || exponent >= 16) {
    out += sci;
    return;
  }
  std::string_view mantissa = sci.substr(0, e_at);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exponent < 0) {
    out += "0.";
    // The point moves left past the first digit: for 1.2e-04 the exponent -4 gives three zeros,
    // then the digits 12, so 0.00012.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  // The number of digits before the point: exponent 2 means three, so the digits 12345 split into
  // 123.45, while the digit 1 is padded to 100 and gets ".0".
  auto int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
}

template <class T>
void append_integer(std::string& out, T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    // Negative zero is false as well, while NaN differs from 0.0 and so is true.
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    case Json::value_t::binary: return !v.get_binary().empty();
    case Json::value_t::discarded: return false;
  }
  return false;
}

bool values_equal(const Json& a, const Json& b) {
  // Comes before the type check because 1 and 1.0 have different JSON types but must be equal.
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        // Recurses instead of using the library's comparison so that nested numbers follow the
        // same rules as outer ones.
        if (!values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both maps are walked in step, which is in bounds because the sizes match. Insertion order
      // matters: {"a":1,"b":2} is unequal to {"b":2,"a":1}.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !values_equal(ia.value(), ib.value())) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

bool greater_than(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) > 0;
  if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() > b.get_ref<const std::string&>();
  return false;
}

void append_printed(std::string& out, const Json& v) {
  switch (v.type()) {
    // A text prints bare at the top level; inside a list or map dump() puts it in quotes.
    case Json::value_t::string: out += v.get_ref<const std::string&>(); return;
    case Json::value_t::number_integer: append_integer(out, v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: append_integer(out, v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: append_double(out, v.get<double>()); return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: out += "none"; return;
    default:
      // Broken UTF-8 inside a directory value must not make printing throw.
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

void append_escaped(std::string& out, std::string_view s) {
  std::size_t run = 0;  // start of the pending run of bytes that need no escaping
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* rep = nullptr;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&#x27;"; break;
      case '/': rep = "&#x2F;"; break;
      default: continue;
    }
    // Copies the untouched bytes before this one in a single append. For a<b that is "a", then
    // "&lt;", and the append after the loop adds "b".
    out.append(s.data() + run, i - run);
    out += rep;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

std::size_t count_characters(std::string_view s) {
  std::size_t count = 0;
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len = 1;
    // The narrower ranges below rule out overlong forms (after E0 and F0), surrogates (after ED)
    // and code points above U+10FFFF (after F4). Lead bytes outside the three branches keep len 1.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // The length test comes first so that a sequence cut off at the end is never read past the
    // text.
    bool ok = len == 1 || (i + len <= n && p[i + 1] >= lo && p[i + 1] <= hi);
    for (std::size_t k = 2; ok && k < len; ++k) ok = is_continuation(p[i + k]);
    // A broken sequence advances by one byte, and the next byte is judged afresh: E2 82 at the end
    // of the text counts as two characters, E2 82 AC as one.
    i += ok ? len : 1;
    ++count;
  }
  return count;
}

}  // namespace dorvane::tmpl
