// The files that hold the store's secrets, for a process started under umask 000: the ones it
// creates are owner-only, and ones that others can read are used as they are but warned about.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "support/http_client.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"

using namespace dorvane::test;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kFiles = {"dorvane.db", "dorvane.db-wal", "dorvane.db-shm", "dorvane.key"};

// dorvane in `dir` under umask 000, with an administrator signed in (so that the database has
// been written through its -wal file); gives what it wrote to standard output.
std::string run_under_open_umask(const TempDir& dir) {
  uint16_t port = free_port();
  Process p({{"/bin/sh", "-c", "umask 000 && exec \"$0\" \"$@\"", DORVANE_BINARY, "--port", std::to_string(port)},
             {{"DORVANE_SECRET_KEY", std::nullopt}, {"DORVANE_LOG", std::nullopt}, {"NO_COLOR", "1"}},
             dir.path()});
  EXPECT_TRUE(p.wait_for_stdout("Dorvane running on", 20s)) << p.out() << p.err();
  const std::string account = form_body({{"username", "admin"}, {"password", "correct-horse-1"}});
  http_post_form(port, "/setup", account + "&confirm_password=correct-horse-1");
  EXPECT_EQ(http_post_form(port, "/login", account).status, 303);
  p.kill(SIGKILL);
  p.wait(5s);
  return p.out();
}

std::map<std::string, unsigned> modes(const TempDir& dir) {
  std::map<std::string, unsigned> m;
  for (const auto& f : kFiles) {
    struct stat st {};
    if (::stat(dir.file(f).c_str(), &st) == 0) m[f] = st.st_mode & 07777;
  }
  return m;
}

// Writes the -wal file back into the database and removes it and the -shm file, as a clean
// end of the last connection does.
void fold_in_the_wal(const TempDir& dir) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("dorvane.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  std::filesystem::remove(dir.file("dorvane.db-wal"));
  std::filesystem::remove(dir.file("dorvane.db-shm"));
}

TEST(FileModes, UnderAnOpenUmaskEveryFileDorvaneMakesIsOwnerOnly) {
  TempDir dir;
  std::string out = run_under_open_umask(dir);
  std::map<std::string, unsigned> want;
  for (const auto& f : kFiles) want[f] = 0600;
  EXPECT_EQ(modes(dir), want);
  EXPECT_EQ(out.find("Dorvane::store"), std::string::npos) << out;
}

TEST(FileModes, FilesOthersCanReadAreWarnedAboutAndLeftAsTheyAre) {
  TempDir dir;
  run_under_open_umask(dir);
  fold_in_the_wal(dir);
  ASSERT_EQ(::chmod(dir.file("dorvane.db").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.file("dorvane.key").c_str(), 0644), 0);

  std::string out = run_under_open_umask(dir);
  // The new -wal and -shm files do not take the database's mode.
  std::map<std::string, unsigned> want = {
      {"dorvane.db", 0666}, {"dorvane.db-wal", 0600}, {"dorvane.db-shm", 0600}, {"dorvane.key", 0644}};
  EXPECT_EQ(modes(dir), want);
  for (const char* line :
       {" warning Dorvane::store: dorvane.db can be read or changed by users other than its owner (mode 0666), yet it "
        "holds the administrators' password hashes and the servers' bind passwords: make it owner-only with chmod 600 "
        "dorvane.db\n",
        " warning Dorvane::store: dorvane.key can be read or changed by users other than its owner (mode 0644), yet it "
        "holds the key of the stored bind passwords: make it owner-only with chmod 600 dorvane.key\n"})
    EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find("dorvane.db-wal can be"), std::string::npos) << out;
  // Warned about before the server says it runs.
  EXPECT_LT(out.find("Dorvane::store"), out.find("Dorvane running on"));
}

}  // namespace
