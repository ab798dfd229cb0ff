/*
 * Makes, parses and checks the value that marks a browser as having signed in before. Issuing
 * draws a nonce, seals it with the name and password hash, and joins name, nonce and seal with
 * dots. Reading splits such a value and checks its shape alone, so a claim proves nothing until
 * valid() has recomputed the seal from the account's current hash. The only state is the key,
 * fixed at construction.
 */
#include "auth/device_cookie.hpp"

#include <fmt/format.h>

#include "secrets/crypto.hpp"
#include "util/encoding.hpp"

namespace dorvane::auth {

namespace {

constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kSealHexDigits = 64;

// Upper case is refused, matching what hex_lower writes, so a nonce has one spelling as a table
// key. An empty string passes; callers check lengths themselves.
bool all_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> from_hex(std::string_view s) {
  if (s.size() % 2 != 0 || !all_hex(s)) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  // Two digits make a byte: "61" gives 6 * 16 + 1 = 97, the letter a.
  for (std::size_t i = 0; i < s.size(); i += 2)
    out.push_back(static_cast<char>(hex_digit_value(s[i]) * 16 + hex_digit_value(s[i + 1])));
  return out;
}

}  // namespace

std::optional<DeviceClaim> read_device_cookie(std::string_view value) {
  std::size_t first = value.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = value.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view name_hex = value.substr(0, first);
  std::string_view nonce = value.substr(first + 1, second - first - 1);
  // Takes everything after the second dot, so a third dot ends up in the seal and fails the hex
  // check.
  std::string_view seal = value.substr(second + 1);
  if (name_hex.empty() || name_hex.size() > 2 * kDeviceNameMax) return std::nullopt;
  if (nonce.size() != 2 * kNonceBytes || !all_hex(nonce)) return std::nullopt;
  if (seal.size() != kSealHexDigits || !all_hex(seal)) return std::nullopt;
  auto name = from_hex(name_hex);
  if (!name) return std::nullopt;
  return DeviceClaim{std::move(*name), std::string(nonce), std::string(seal)};
}

// Both issue() and valid() go through here; changing the layout of the message voids every cookie
// already issued.
std::string DeviceCookies::seal(std::string_view name, std::string_view nonce, std::string_view password_hash) const {
  // Each part with its length first, so that no two different triples give the same bytes.
  std::string message = fmt::format("{}:{}{}:{}{}:{}", name.size(), name, nonce.size(), nonce, password_hash.size(),
                                    password_hash);
  return hex_lower(secrets::hmac_sha256(key_, message));
}

Result<std::string> DeviceCookies::issue(std::string_view name, std::string_view password_hash) const {
  if (name.empty() || name.size() > kDeviceNameMax) return fail("the name cannot be put in a device cookie");
  auto random = secrets::random_bytes(kNonceBytes);
  if (!random) return std::move(random).take_error();
  std::string nonce = hex_lower(*random);
  // The name is written in hex, so a dot in it cannot be taken for a separator.
  return hex_lower(name) + "." + nonce + "." + seal(name, nonce, password_hash);
}

bool DeviceCookies::valid(const DeviceClaim& claim, std::string_view name, std::string_view password_hash) const {
  // An empty key validates nothing, since anyone could compute a seal under it.
  if (claim.name != name || key_.empty()) return false;
  return secrets::constant_time_equal(seal(claim.name, claim.nonce, password_hash), claim.seal);
}

std::string device_cookie(std::string_view value, bool secure) {
  return fmt::format("{}={}; Path=/login; Max-Age={}; HttpOnly; SameSite=Strict{}", kDeviceCookieName, value,
                     kDeviceCookieMaxAge, secure ? "; Secure" : "");
}

}  // namespace dorvane::auth
