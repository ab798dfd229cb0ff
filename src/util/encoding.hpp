#pragma once
// Byte encodings: percent-encoding, URL-encoded forms, base64 and hexadecimal.
#include <optional>
#include <string>
#include <string_view>

namespace dorvane {

// %XX decoding of a path segment: "+" stays "+". Malformed escapes are kept as written.
std::string percent_decode(std::string_view s);

// Decoding of one application/x-www-form-urlencoded name or value: "+" is a blank, %XX a byte.
std::string form_decode(std::string_view s);

// Every byte that is not an ASCII letter or digit becomes %XX with upper-case hex.
std::string urlencode_strict(std::string_view s);
// The same, appended to `out`.
void append_urlencoded(std::string& out, std::string_view s);

// Encodes a text as one path segment: unreserved characters stay, every other byte is %XX.
std::string encode_path_segment(std::string_view s);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// The value of one hexadecimal digit (either letter case), or -1 for any other character.
int hex_digit_value(char c);

// Lower-case hexadecimal of every byte.
std::string hex_lower(std::string_view bytes);

}  // namespace dorvane
