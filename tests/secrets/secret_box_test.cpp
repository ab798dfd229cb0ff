// At-rest encryption of the bind passwords: sealing, opening, the values from before
// encryption, and what a wrong key or a damaged value gives.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "db/records.hpp"
#include "db/servers.hpp"
#include "secrets/secret_box.hpp"
#include "util/encoding.hpp"

namespace dorvane::secrets {
namespace {

// The key is the letter repeated, so two boxes with the same letter open each other's values and
// boxes with different letters do not.
SecretBox box_of(char fill) {
  auto b = SecretBox::from_key(std::string(kKeySize, fill));
  EXPECT_TRUE(b);
  return *b;
}

TEST(SecretBox, SealsAndOpens) {
  SecretBox box = box_of('k');
  // The explicit length keeps the byte after the NUL, which a plain literal would lose. The last
  // value contains the prefix itself, but not at its start.
  const std::vector<std::string> plains = {"", "Passw0rd!", std::string("a\0b", 3), std::string(5000, 'x'),
                                           "p\xC3\xA4sswort enc:v1:"};
  std::set<std::string> sealed_texts;
  for (const auto& p : plains) {
    auto sealed = box.seal(p);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(SecretBox::is_sealed(*sealed));
    EXPECT_EQ(sealed->rfind("enc:v1:", 0), 0u);
    // An empty string is found at position 0 of any text, so this check would fail for it.
    if (!p.empty()) {
      EXPECT_EQ(sealed->find(p), std::string::npos);
    }
    // nonce (12) + ciphertext + tag (16), base64 after the prefix
    auto raw = base64_decode(sealed->substr(7));
    ASSERT_TRUE(raw);
    // For "Passw0rd!" that is 12 + 9 + 16 = 37 bytes.
    EXPECT_EQ(raw->size(), 12 + p.size() + 16);
    auto opened = box.open(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, p);
    sealed_texts.insert(*sealed);
  }
  EXPECT_EQ(sealed_texts.size(), plains.size());
  auto a = box.seal("same"), b = box.seal("same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // a fresh nonce every time
}

TEST(SecretBox, PlainValuesFromBeforeEncryptionReadUnchanged) {
  SecretBox box = box_of('k');
  // Near misses of the prefix: another version, other letter case, no final colon. Each counts as
  // a plain value and comes back as it is, not as an error.
  for (std::string legacy : {"", "hunter2", "enc:v2:abc", "ENC:V1:abc", "enc:v1"}) {
    auto opened = box.open(legacy);
    ASSERT_TRUE(opened) << legacy;
    EXPECT_EQ(*opened, legacy);
  }
}

TEST(SecretBox, AnotherKeyOrAChangedByteFailsWithATextNamingTheKey) {
  SecretBox box = box_of('k');
  auto sealed = box.seal("Passw0rd!");
  ASSERT_TRUE(sealed);
  auto other = box_of('j').open(*sealed);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kWrongKeyMessage);
  EXPECT_NE(other.error().find("DORVANE_SECRET_KEY"), std::string::npos);
  EXPECT_NE(other.error().find("dorvane.key"), std::string::npos);

  auto raw = *base64_decode(sealed->substr(7));
  // The first and last byte of the nonce, the first of the ciphertext and the last of the tag, so
  // each part is shown to be authenticated.
  for (size_t i : {size_t(0), size_t(11), size_t(12), raw.size() - 1}) {
    std::string changed = raw;
    // Flipping the lowest bit guarantees a different byte, whatever it was.
    changed[i] = static_cast<char>(changed[i] ^ 1);
    auto r = box.open("enc:v1:" + base64_encode(changed));
    EXPECT_FALSE(r) << "byte " << i;
  }
}

TEST(SecretBox, DamagedValuesFailWithoutCrashing) {
  SecretBox box = box_of('k');
  // 27 bytes are one too few for a nonce and a tag. 28 are just enough for an empty password, so
  // that value fails on its tag and not on its length.
  const std::vector<std::string> damaged = {"enc:v1:", "enc:v1:!!!!", "enc:v1:abc", "enc:v1:" + base64_encode(std::string(27, 'a')),
                                            "enc:v1:" + base64_encode(std::string(28, 'a'))};
  for (const auto& d : damaged) {
    SCOPED_TRACE(d);
    auto r = box.open(d);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
  }
  EXPECT_EQ(box.open("enc:v1:abc").error(), kDamagedMessage);
}

// One byte under and one over are both refused: a key is neither padded nor cut to fit.
TEST(SecretBox, KeyMustBe32Bytes) {
  EXPECT_FALSE(SecretBox::from_key(""));
  EXPECT_FALSE(SecretBox::from_key(std::string(31, 'a')));
  EXPECT_FALSE(SecretBox::from_key(std::string(33, 'a')));
  EXPECT_TRUE(SecretBox::from_key(std::string(32, '\0')));
}

// The password is replaced inside the Server. A plain one passes through unchanged, and one sealed
// under another key gives the same error text as open().
TEST(SecretBox, RevealingAServerPassword) {
  SecretBox box = box_of('k');
  Server s;
  s.bind_password = *box.seal("Passw0rd!");
  ASSERT_TRUE(db::reveal_bind_password(box, s));
  EXPECT_EQ(s.bind_password, "Passw0rd!");
  Server legacy;
  legacy.bind_password = "plain";
  ASSERT_TRUE(db::reveal_bind_password(box, legacy));
  EXPECT_EQ(legacy.bind_password, "plain");
  Server foreign;
  foreign.bind_password = *box_of('z').seal("x");
  auto r = db::reveal_bind_password(box, foreign);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kWrongKeyMessage);
}

}  // namespace
}  // namespace dorvane::secrets
