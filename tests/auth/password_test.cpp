// bcrypt through libxcrypt: the hash text, what matches, and what never does.
#include <gtest/gtest.h>

#include <crypt.h>

#include <regex>

#include "auth/password.hpp"

namespace dorvane::auth {
namespace {

TEST(Password, HashIsBcrypt2bCost12) {
  auto h = hash_password_blocking("correct-horse-1");
  ASSERT_TRUE(h) << h.error();
  EXPECT_TRUE(std::regex_match(*h, std::regex(R"(^\$2b\$12\$[./A-Za-z0-9]{53}$)"))) << *h;
  auto again = hash_password_blocking("correct-horse-1");
  ASSERT_TRUE(again);
  EXPECT_NE(*h, *again);  // a fresh salt each time
  EXPECT_TRUE(verify_password_blocking("correct-horse-1", *h));
  EXPECT_TRUE(verify_password_blocking("correct-horse-1", *again));
}

TEST(Password, WhatMatches) {
  auto h = hash_password_blocking("p\xC3\xA4ssword 1");
  ASSERT_TRUE(h);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"p\xC3\xA4ssword 1", true},
      {"p\xC3\xA4ssword 1 ", false},
      {"P\xC3\xA4ssword 1", false},
      {"p\xC3\xA4ssword", false},
      {"", false},
      {std::string("p\xC3\xA4ssword 1\0", 12), false},  // a NUL byte never matches
  };
  for (const auto& [pw, ok] : cases) {
    SCOPED_TRACE(pw);
    EXPECT_EQ(verify_password_blocking(pw, *h), ok);
  }
}

TEST(Password, OnlyTheFirst72BytesCount) {
  std::string base(72, 'a');
  auto h = hash_password_blocking(base + "tail-one");
  ASSERT_TRUE(h);
  EXPECT_TRUE(verify_password_blocking(base + "tail-two", *h));
  EXPECT_FALSE(verify_password_blocking(std::string(71, 'a') + "b", *h));
}

TEST(Password, NulBytesAreRefusedWhenHashing) {
  auto h = hash_password_blocking(std::string("abcd\0efgh", 9));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), kNulPasswordMessage);
  EXPECT_TRUE(has_nul(std::string("\0", 1)));
  EXPECT_FALSE(has_nul("abc"));
}

TEST(Password, StoredTextsThatAreNotBcryptNeverMatch) {
  // A SHA-512 crypt hash of the same password: libxcrypt would accept it, the check must not.
  crypt_data data{};
  const char* sha = crypt_r("secret-pass", "$6$saltsalt$", &data);
  ASSERT_NE(sha, nullptr);
  auto good = hash_password_blocking("secret-pass");
  ASSERT_TRUE(good);
  std::string bad_char = *good;
  bad_char[40] = '!';
  std::string cost99 = *good;
  cost99[4] = '9';
  cost99[5] = '9';
  const std::vector<std::string> stored = {
      "",
      "secret-pass",
      "*0",
      sha,
      good->substr(0, 59),
      *good + "x",
      bad_char,
      cost99,
      "$2x$" + good->substr(4),
      std::string(60, '$'),
  };
  for (const auto& s : stored) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(verify_password_blocking("secret-pass", s));
  }
}

TEST(Password, OlderBcryptPrefixesStillVerify) {
  auto h = hash_password_blocking("secret-pass");
  ASSERT_TRUE(h);
  // $2y$ is the same algorithm as $2b$ for passwords shorter than 255 bytes.
  EXPECT_TRUE(verify_password_blocking("secret-pass", "$2y$" + h->substr(4)));
}

}  // namespace
}  // namespace dorvane::auth
