// Where the key of the bind passwords comes from: a file made once beside the database, owner
// only, or DORVANE_SECRET_KEY; a key that cannot be read fails with its source named.
#include "secrets/key_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "secrets/secret_box.hpp"
#include "support/process.hpp"
#include "util/encoding.hpp"

namespace dorvane::secrets {
namespace {

// With neither an environment value nor a file, the first call makes a key and stores it; the
// second call has to read that same key back instead of making another.
TEST(SecretKey, FileIsCreatedOnceOwnerOnlyAndReadBack) {
  dorvane::test::TempDir dir;
  std::string path = dir.file("dorvane.key");
  auto first = load_or_create_key(std::nullopt, path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), kKeySize);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat also puts in st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 32 bytes are eleven groups of three, the last one padded, so 44 characters; the line break
  // makes 45.
  EXPECT_EQ(text.size(), 45u);  // base64 of 32 bytes and a line break
  EXPECT_EQ(base64_decode(text.substr(0, 44)), *first);
  auto second = load_or_create_key(std::nullopt, path);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // A fixed key would pass every check above; only a second empty directory shows that each file
  // gets its own.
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
  // White space around the value is tolerated, as a shell or an environment file may leave it
  // there.
  EXPECT_TRUE(load_or_create_key(" " + base64_encode(key) + "\n", dir.file("dorvane.key")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("dorvane.key")));
}

TEST(SecretKey, UnreadableKeysFailWithTheirSource) {
  dorvane::test::TempDir dir;
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> file;  // written to dorvane.key first
    std::string mentions;
  };
  // A variable that is set but empty fails too and does not fall back to the file. The 31, 33 and
  // 16 byte keys are valid base64, so only their length is wrong.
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
    // The cases share one directory, so a file left by an earlier case would otherwise be read by
    // the next.
    std::filesystem::remove(path);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // key is loaded.
    if (c.file) std::ofstream(path) << *c.file;
    auto k = load_or_create_key(c.env, path);
    ASSERT_FALSE(k);
    EXPECT_NE(k.error().find(c.mentions), std::string::npos) << k.error();
  }
  // A directory where the key file should be.
  std::filesystem::remove(dir.file("dorvane.key"));
  // The last case leaves a regular file under this name, hence the removal before the directory is
  // made.
  std::filesystem::create_directory(dir.file("dorvane.key"));
  auto k = load_or_create_key(std::nullopt, dir.file("dorvane.key"));
  ASSERT_FALSE(k);
  EXPECT_NE(k.error().find("dorvane.key"), std::string::npos) << k.error();
}

}  // namespace
}  // namespace dorvane::secrets
