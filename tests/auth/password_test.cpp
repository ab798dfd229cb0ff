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

TEST(Password, AnyLengthCanBeSetAndUsed) {
  for (std::size_t length : {72u, 100u, 600u}) {
    SCOPED_TRACE(length);
    std::string pw;
    for (std::size_t i = 0; i < length; ++i) pw.push_back(static_cast<char>('a' + i % 26));
    auto h = hash_password_blocking(pw);
    ASSERT_TRUE(h) << h.error();
    EXPECT_TRUE(verify_password_blocking(pw, *h));
    EXPECT_TRUE(verify_password_blocking(pw.substr(0, 72), *h));  // bcrypt's own reach
    EXPECT_FALSE(verify_password_blocking(pw.substr(0, 71), *h));
    std::string other = pw;
    other[0] = 'Z';
    EXPECT_FALSE(verify_password_blocking(other, *h));
  }
  // A hash that libxcrypt made of a whole 100-byte password (it took those up to 511 bytes)
  // still verifies.
  std::string hundred(100, 'q');
  crypt_data data{};
  const char* old = crypt_r(hundred.c_str(), "$2b$04$abcdefghijklmnopqrstuu", &data);
  ASSERT_NE(old, nullptr);
  EXPECT_TRUE(verify_password_blocking(hundred, old));
}

TEST(Password, TheDummyHashIsARealCostTwelveHashNothingMatches) {
  EXPECT_EQ(kDummyHash.substr(0, 7), "$2b$12$");
  EXPECT_EQ(kDummyHash.size(), 60u);
  // Checking against it takes the time of a real check: it is readable, so bcrypt runs.
  crypt_data data{};
  const char* out = crypt_r("anything", std::string(kDummyHash).c_str(), &data);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out).substr(0, 29), kDummyHash.substr(0, 29));
  for (const char* pw : {"", "admin", "correct-horse-1", "password"}) EXPECT_FALSE(verify_password_blocking(pw, kDummyHash));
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
