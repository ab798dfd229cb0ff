/*
 * Turns a UTF-8 password into quoted little-endian UTF-16 bytes, decoding one code point at a time
 * and appending each 16-bit unit low byte first.
 */
#include "directory/password.hpp"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <climits>

namespace dorvane::directory {

namespace {

void put_unit(std::string& out, uint16_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

}  // namespace

std::string encode_unicode_pwd(std::string_view password) {
  std::string out;
  // A UTF-8 byte yields at most one UTF-16 unit, so two bytes per input byte plus four for the
  // quotes is enough to avoid regrowing the buffer.
  out.reserve(2 * password.size() + 4);
  put_unit(out, u'"');
  const auto* p = reinterpret_cast<const uint8_t*>(password.data());
  // A form value cannot reach 2 GiB; the bound keeps ICU's int32 offsets honest anyway.
  auto len = static_cast<int32_t>(password.size() > static_cast<size_t>(INT32_MAX) ? INT32_MAX : password.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) c = 0xFFFD;
    if (U_IS_BMP(c)) {
      put_unit(out, static_cast<uint16_t>(c));
    } else {
      put_unit(out, static_cast<uint16_t>(U16_LEAD(c)));
      put_unit(out, static_cast<uint16_t>(U16_TRAIL(c)));
    }
  }
  put_unit(out, u'"');
  return out;
}

}  // namespace dorvane::directory
