// At-rest encryption of the bind passwords, and where its key comes from.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "db/records.hpp"
#include "db/servers.hpp"
#include "secrets/key_file.hpp"
#include "secrets/secret_box.hpp"
#include "support/process.hpp"
#include "util/encoding.hpp"

namespace dorvane::secrets {
namespace {

// Checks that a SecretBox gives back what it sealed, refuses text it cannot authenticate and
// passes unsealed text through, and that load_or_create_key finds or makes the key. The box tests
// build their keys from one repeated character, so boxes made with the same character open each
// other's texts and those made with different ones do not. The key tests work on real files in
// temporary directories, where the second call on a path has to return what the first one wrote.
SecretBox box_of(char fill) {
  auto b = SecretBox::from_key(std::string(kKeySize, fill));
  EXPECT_TRUE(b);
  return *b;
}

TEST(SecretBox, SealsAndOpens) {
  SecretBox box = box_of('k');
  // The explicit length 3 keeps the NUL and the byte after it, which a plain C string would lose.
  // The last text contains the prefix itself, so a plain value may hold it without upsetting the
  // round trip.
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
  // Near misses of the prefix: another version, other case, no final colon. Only the exact
  // "enc:v1:" marks a value as sealed; anything else comes back as it is.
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
  // The first and last nonce bytes, the first ciphertext byte and the last tag byte. With 9 plain
  // bytes raw has 12 + 9 + 16 = 37, so the last index is 36.
  for (size_t i : {size_t(0), size_t(11), size_t(12), raw.size() - 1}) {
    std::string changed = raw;
    changed[i] = static_cast<char>(changed[i] ^ 1);
    auto r = box.open("enc:v1:" + base64_encode(changed));
    EXPECT_FALSE(r) << "byte " << i;
  }
}

TEST(SecretBox, DamagedValuesFailWithoutCrashing) {
  SecretBox box = box_of('k');
  // In order: nothing after the prefix, characters outside base64, base64 of a wrong length, 27
  // bytes (one short of nonce and tag), and 28 bytes, which is long enough for an empty plain text
  // and so has to fail on its tag.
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

TEST(SecretBox, KeyMustBe32Bytes) {
  EXPECT_FALSE(SecretBox::from_key(""));
  EXPECT_FALSE(SecretBox::from_key(std::string(31, 'a')));
  EXPECT_FALSE(SecretBox::from_key(std::string(33, 'a')));
  EXPECT_TRUE(SecretBox::from_key(std::string(32, '\0')));
}

TEST(SecretBox, RevealingAServerPassword) {
  SecretBox box = box_of('k');
  Server s;
  // reveal_bind_password replaces the sealed text in the record itself, so the same field is read
  // again below.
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

TEST(SecretKey, FileIsCreatedOnceOwnerOnlyAndReadBack) {
  dorvane::test::TempDir dir;
  std::string path = dir.file("dorvane.key");
  auto first = load_or_create_key(std::nullopt, path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), kKeySize);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.size(), 45u);  // base64 of 32 bytes and a line break
  // 32 bytes make 11 base64 groups of 4 characters, so the first 44 are the key without its line
  // break.
  EXPECT_EQ(base64_decode(text.substr(0, 44)), *first);
  auto second = load_or_create_key(std::nullopt, path);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  dorvane::test::TempDir other;
  auto third = load_or_create_key(std::nullopt, other.file("dorvane.key"));
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *first);
}

TEST(SecretKey, EnvironmentWinsAndCreatesNoFile) {
  dorvane::test::TempDir dir;
  std::string key(32, '\x07');
  auto k = load_or_create_key(base64_encode(key), dir.file("dorvane.key"));
  ASSERT_TRUE(k) << k.error();
  EXPECT_EQ(*k, key);
  // Blanks and line breaks around the value are ignored.
  EXPECT_TRUE(load_or_create_key(" " + base64_encode(key) + "\n", dir.file("dorvane.key")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("dorvane.key")));
}

TEST(SecretKey, UnreadableKeysFailWithTheirSource) {
  dorvane::test::TempDir dir;
  struct Case {
    // nullopt means the variable is unset and the file is used; an empty string is a set but
    // unreadable key, which fails instead of falling back to the file.
    std::optional<std::string> env;
    std::optional<std::string> file;  // written to dorvane.key first
    std::string mentions;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, "DORVANE_SECRET_KEY"},
      {"not base64!", std::nullopt, "DORVANE_SECRET_KEY"},
      {base64_encode(std::string(31, 'a')), std::nullopt, "DORVANE_SECRET_KEY"},
      {base64_encode(std::string(33, 'a')), std::nullopt, "DORVANE_SECRET_KEY"},
      {std::nullopt, "", "dorvane.key"},
      {std::nullopt, "garbage", "dorvane.key"},
      {std::nullopt, base64_encode(std::string(16, 'a')), "dorvane.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mentions + " " + c.env.value_or("(unset)") + " / " + c.file.value_or("(no file)"));
    std::string path = dir.file("dorvane.key");
    // The cases share one path, so a file left by the case before must go first.
    std::filesystem::remove(path);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the key is loaded.
    if (c.file) std::ofstream(path) << *c.file;
    auto k = load_or_create_key(c.env, path);
    ASSERT_FALSE(k);
    EXPECT_NE(k.error().find(c.mentions), std::string::npos) << k.error();
  }
  // A directory where the key file should be.
  std::filesystem::remove(dir.file("dorvane.key"));
  std::filesystem::create_directory(dir.file("dorvane.key"));
  auto k = load_or_create_key(std::nullopt, dir.file("dorvane.key"));
  ASSERT_FALSE(k);
  EXPECT_NE(k.error().find("dorvane.key"), std::string::npos) << k.error();
}

}  // namespace
}  // namespace dorvane::secrets
