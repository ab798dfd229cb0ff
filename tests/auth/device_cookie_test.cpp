// Device cookies: valid only under the key they were sealed with, for the name they were issued
// to, while the account keeps the password hash it had then; anything else, or anything changed
// in them, is not one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/device_cookie.hpp"

namespace dorvane::auth {
namespace {

// Both constants share the cost and the last 31 characters and differ only in the 22 salt
// characters, so a cookie must notice a change anywhere in the stored text.
const std::string kHash = "$2b$12$UUE6JGO3gdA9KlF1IuoCCeSweCxYpk0cI/aspPeQwcHr7enlOE5eC";
const std::string kNewHash = "$2b$12$abcdefghijklmnopqrstuuSweCxYpk0cI/aspPeQwcHr7enlOE5eC";

// The value with the byte at `at` changed to another hex digit.
std::string flipped(std::string value, std::size_t at) {
  // Any byte but '0' becomes '0', so the result always differs and is still a hex digit: the
  // altered value reads as a cookie and fails only on its seal.
  value[at] = value[at] == '0' ? '1' : '0';
  return value;
}

TEST(DeviceCookie, WhatIsValid) {
  DeviceCookies cookies(std::string(32, 'k'));
  DeviceCookies other_key(std::string(32, 'j'));
  auto issued = cookies.issue("admin", kHash);
  ASSERT_TRUE(issued) << issued.error();
  const std::string& v = *issued;
  // The value is the name in hex, a dot, the nonce, a dot and the seal. "admin" is 61646d696e, ten
  // digits, so the nonce starts at index 11.
  const std::size_t nonce_at = v.find('.') + 1;
  struct Case {
    std::string what;
    std::string value;
    const DeviceCookies* key;
    std::string name;
    std::string hash;
    bool valid;
  };
  // Each row departs from the first in one respect. In the last, 626f62 is "bob" in hex and the
  // name asked for is "bob" too, so only the seal can give it away.
  const std::vector<Case> cases = {
      {"as issued", v, &cookies, "admin", kHash, true},
      {"for another name", v, &cookies, "Admin", kHash, false},
      {"for another name altogether", v, &cookies, "bob", kHash, false},
      {"under another key", v, &other_key, "admin", kHash, false},
      {"after the account's password changed", v, &cookies, "admin", kNewHash, false},
      {"with its nonce changed", flipped(v, nonce_at), &cookies, "admin", kHash, false},
      {"with its seal changed", flipped(v, v.size() - 1), &cookies, "admin", kHash, false},
      {"with another name put in", "626f62" + v.substr(v.find('.')), &cookies, "bob", kHash, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto claim = read_device_cookie(c.value);
    // Reading takes no key and checks shape alone, so even the altered values must get this far;
    // valid() does the refusing.
    ASSERT_TRUE(claim);
    EXPECT_EQ(c.key->valid(*claim, c.name, c.hash), c.valid);
  }
  // Each sign-in gets a nonce of its own.
  auto again = cookies.issue("admin", kHash);
  ASSERT_TRUE(again);
  EXPECT_NE(read_device_cookie(*again)->nonce, read_device_cookie(v)->nonce);
  EXPECT_EQ(read_device_cookie(v)->name, "admin");
}

TEST(DeviceCookie, ValuesNotShapedAsOneAreNotRead) {
  auto v = DeviceCookies(std::string(32, 'k')).issue("admin", kHash);
  ASSERT_TRUE(v);
  // Near misses of the shape: missing parts, an empty name, a seal one digit short or long, a
  // fourth part, an odd number of name digits, and digits that are not lower-case hex.
  const std::vector<std::string> values = {
      "", "admin", "61646d696e", "61646d696e..", ".00000000000000000000000000000000." + std::string(64, '0'),
      v->substr(0, v->size() - 1), *v + "0", *v + ".x", "6.00000000000000000000000000000000." + std::string(64, '0'),
      "zz.00000000000000000000000000000000." + std::string(64, '0'),
      "61646d696e.0000000000000000000000000000000G." + std::string(64, '0'),
      "61646d696e.00000000000000000000000000000000." + std::string(64, 'A'),
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(read_device_cookie(value));
  }
  // Issuing refuses an empty name, as reading does, and one a byte longer than kDeviceNameMax.
  EXPECT_FALSE(DeviceCookies(std::string(32, 'k')).issue("", kHash));
  EXPECT_FALSE(DeviceCookies(std::string(32, 'k')).issue(std::string(kDeviceNameMax + 1, 'a'), kHash));
}

TEST(DeviceCookie, TheSetCookieValue) {
  // 31536000 seconds is 365 days (365 * 86400). The flag adds only Secure, at the end.
  EXPECT_EQ(device_cookie("v", false), "device=v; Path=/login; Max-Age=31536000; HttpOnly; SameSite=Strict");
  EXPECT_EQ(device_cookie("v", true), "device=v; Path=/login; Max-Age=31536000; HttpOnly; SameSite=Strict; Secure");
}

}  // namespace
}  // namespace dorvane::auth
