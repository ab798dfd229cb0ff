#pragma once
// Device cookies: what lets a browser that has signed in before be told from a crowd of
// clients that guess passwords, whatever address either comes from (behind a proxy every
// client has the proxy's).
//
// A successful sign-in sets the `device` cookie: the account's name, a random nonce and a seal,
// the HMAC-SHA256 under a key derived from the secret key (dorvane.key or DORVANE_SECRET_KEY)
// of the name, the nonce and the password hash the account had then. The hash never leaves
// the server, so nobody can make a cookie, and one stops being valid when the secret key
// changes, when the account's password does, and when the account goes. A sign-in that brings
// a valid one for the name it posts goes first, and counts its failures on that cookie's nonce
// alone (sign_in_failures.hpp), never on its address.
//
// The value is "<name in lower-case hex>.<nonce: 32 hex digits>.<seal: 64 hex digits>".
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace dorvane::auth {

inline constexpr std::string_view kDeviceCookieName = "device";
// What the cookie's key is derived for, from the secret key.
inline constexpr std::string_view kDeviceKeyPurpose = "dorvane device cookie v1";
inline constexpr long long kDeviceCookieMaxAge = 365LL * 24 * 3600;  // a year, in seconds
// Names longer than this are not put in a cookie (no administrator name is).
inline constexpr std::size_t kDeviceNameMax = 256;

// What a cookie value says, before its seal is checked.
struct DeviceClaim {
  std::string name;
  std::string nonce;  // hex: the device's key in the failure table
  std::string seal;   // hex
};

// The parts of a value shaped like a device cookie, or none.
std::optional<DeviceClaim> read_device_cookie(std::string_view value);

class DeviceCookies {
 public:
  // `key`: the derived key (SecretBox::derive_key(kDeviceKeyPurpose)).
  explicit DeviceCookies(std::string key) : key_(std::move(key)) {}

  // A new value for the account under its current password hash (fails only when the random
  // number generator does).
  Result<std::string> issue(std::string_view name, std::string_view password_hash) const;
  // True when the claim was issued under this key, for this name, while the account had this
  // password hash.
  bool valid(const DeviceClaim& claim, std::string_view name, std::string_view password_hash) const;

 private:
  std::string seal(std::string_view name, std::string_view nonce, std::string_view password_hash) const;
  std::string key_;
};

// The Set-Cookie value: HttpOnly, SameSite=Strict, Path=/login, a year's Max-Age; Secure when
// the browser reached the server over https (through a trusted proxy).
std::string device_cookie(std::string_view value, bool secure);

}  // namespace dorvane::auth
