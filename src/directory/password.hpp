#pragma once
// The value format of the unicodePwd attribute.
#include <string>
#include <string_view>

namespace dorvane::directory {

// The password in double quotes, as UTF-16LE code units (surrogate pairs above U+FFFF),
// without byte-order mark or terminator: 2 x (UTF-16 units of the password + 2) bytes. The
// password is used as given (never trimmed); an ill-formed UTF-8 sequence, which no
// character can be encoded from, becomes U+FFFD.
std::string encode_unicode_pwd(std::string_view password);

}  // namespace dorvane::directory
