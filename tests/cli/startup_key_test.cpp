// Start-up with the secret key of the bind passwords: made once beside the database, or given
// by DORVANE_SECRET_KEY; a key that cannot be read stops the start with status 101.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "secrets/secret_box.hpp"
#include "support/app_process.hpp"
#include "support/http_client.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "util/encoding.hpp"

using namespace dorvane::test;

namespace {

// Starts the server and finds out which key it protects bind passwords with. add_server stores a
// password through the web form and reads the column back from the database; the tests then open
// that value with a SecretBox built from the expected key, which succeeds only if the server used
// the same one. Starts that must fail go through run_process, since they end by themselves.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads the first row, so the app must have no servers yet. No row or a NULL gives an empty
// string.
std::string add_server(RunningApp& app, const std::string& password) {
  std::string token = app.sign_in();
  auto r = http_post_form(app.port(), "/servers/new",
                          form_body({{"name", "dc"}, {"ldap_url", "ldap://127.0.0.2"}, {"bind_dn", "cn=x"}, {"bind_password", password}}),
                          token);
  EXPECT_EQ(r.status, 303);
  auto rows = app.query("SELECT bind_password FROM servers");
  return rows.empty() ? std::string() : rows[0][0].value_or("");
}

TEST(StartupKey, FirstStartMakesAnOwnerOnlyKeyFileBesideTheDatabase) {
  RunningApp app;
  std::string path = app.dir() + "/dorvane.key";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 32 bytes make 44 base64 characters (11 groups of 4), so the cut drops whatever follows the
  // key, such as a newline.
  auto key = dorvane::base64_decode(read_file(path).substr(0, 44));
  ASSERT_TRUE(key);
  std::string stored = add_server(app, "Passw0rd!");
  // Searching backwards from position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(stored.rfind("enc:v1:", 0), 0u);
  auto box = dorvane::secrets::SecretBox::from_key(*key);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->open(stored).value(), "Passw0rd!");
}

TEST(StartupKey, TheEnvironmentKeyIsUsedAndNoFileIsMade) {
  std::string key(32, '\x2a');
  RunningApp app({{"DORVANE_SECRET_KEY", dorvane::base64_encode(key)}});
  EXPECT_FALSE(std::filesystem::exists(app.dir() + "/dorvane.key"));
  std::string stored = add_server(app, "Passw0rd!");
  auto box = dorvane::secrets::SecretBox::from_key(key);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->open(stored).value(), "Passw0rd!");
}

TEST(StartupKey, AnUnreadableKeyStopsTheStart) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> file;
    std::string reason;
  };
  // An empty DORVANE_SECRET_KEY is an error, unlike an empty DORVANE_PORT, which counts as unset.
  const std::vector<Case> cases = {
      {"too-short", std::nullopt, "DORVANE_SECRET_KEY must hold the base64 text of exactly 32 bytes"},
      {"", std::nullopt, "DORVANE_SECRET_KEY must hold"},
      {std::nullopt, "not a key\n", "dorvane.key must hold the base64 text of exactly 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TempDir dir;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // process starts.
    if (c.file) std::ofstream(dir.file("dorvane.key")) << *c.file;
    ProcessSpec spec{{DORVANE_BINARY, "--port", std::to_string(free_port())}, {{"DORVANE_SECRET_KEY", c.env}}, dir.path()};
    auto r = run_process(spec);
    EXPECT_EQ(r.status, 101);
    // Empty output also shows that the running line was never printed.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Dorvane: Failed to load the secret key: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

}  // namespace
