// The keyed primitives against the published test vectors, and the keys a secret box derives.
#include <gtest/gtest.h>

#include <string>

#include "secrets/crypto.hpp"
#include "secrets/secret_box.hpp"
#include "util/encoding.hpp"

namespace dorvane::secrets {
namespace {

TEST(Crypto, HmacSha256AndHkdfSha256MatchTheirRfcs) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 5869, test case 3 (no salt, no info).
  EXPECT_EQ(hex_lower(hkdf_sha256(std::string(22, '\x0b'), "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Crypto, ADerivedKeyDependsOnTheSecretKeyAndThePurpose) {
  auto a = SecretBox::from_key(std::string(kKeySize, 'a'));
  auto b = SecretBox::from_key(std::string(kKeySize, 'b'));
  ASSERT_TRUE(a && b);
  std::string key = a->derive_key("one");
  EXPECT_EQ(key.size(), kKeySize);
  EXPECT_EQ(a->derive_key("one"), key);
  EXPECT_NE(a->derive_key("two"), key);
  EXPECT_NE(b->derive_key("one"), key);
  EXPECT_NE(key, std::string(kKeySize, 'a'));
}

}  // namespace
}  // namespace dorvane::secrets
