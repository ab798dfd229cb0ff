#include "directory/password.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dorvane::directory {
namespace {

std::string bytes(std::initializer_list<unsigned> list) {
  std::string out;
  for (unsigned b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(EncodeUnicodePwd, QuotesAndWritesUtf16LittleEndian) {
  struct Case {
    std::string password;
    std::string expected;
  };
  const Case cases[] = {
      {"", bytes({0x22, 0, 0x22, 0})},
      {"a", bytes({0x22, 0, 0x61, 0, 0x22, 0})},
      {"\"", bytes({0x22, 0, 0x22, 0, 0x22, 0})},
      // Never trimmed.
      {" x ", bytes({0x22, 0, 0x20, 0, 0x78, 0, 0x20, 0, 0x22, 0})},
      // U+00E9 and U+20AC: one unit each, low byte first.
      {"\xC3\xA9\xE2\x82\xAC", bytes({0x22, 0, 0xE9, 0x00, 0xAC, 0x20, 0x22, 0})},
      // U+1F600 above U+FFFF: the surrogate pair D83D DE00, each unit low byte first.
      {"\xF0\x9F\x98\x80", bytes({0x22, 0, 0x3D, 0xD8, 0x00, 0xDE, 0x22, 0})},
      // U+10FFFF, the last code point: DBFF DFFF.
      {"\xF4\x8F\xBF\xBF", bytes({0x22, 0, 0xFF, 0xDB, 0xFF, 0xDF, 0x22, 0})},
      // NUL goes in like any character.
      {std::string("\0", 1), bytes({0x22, 0, 0, 0, 0x22, 0})},
      // A byte that starts no character becomes U+FFFD.
      {"a\xFF", bytes({0x22, 0, 0x61, 0, 0xFD, 0xFF, 0x22, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_unicode_pwd(c.password), c.expected) << c.password;
}

TEST(EncodeUnicodePwd, LengthIsTwiceTheUtf16UnitsPlusTheQuotes) {
  std::string pw = "P\xC3\xA4ss\xF0\x9F\x94\x91word";  // 9 characters, 10 UTF-16 units
  EXPECT_EQ(encode_unicode_pwd(pw).size(), 2u * (10 + 2));
}

}  // namespace
}  // namespace dorvane::directory
