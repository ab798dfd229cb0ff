// The local database: what the start-up statements create, what a second start keeps, the
// upgrade of an old sessions table, the file's mode and which modes are open to others, and the
// row readers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "db/file_modes.hpp"
#include "db/pool.hpp"
#include "db/records.hpp"
#include "db/schema.hpp"
#include "support/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

using namespace dorvane;
using namespace dorvane::db;

namespace {

using dorvane::test::TempDir;

// The tests that need tables build a database in a TempDir of their own, open it through open_pool
// and have init_db prepare it, so no rows pass from one test to another. Statements go through
// run_sync as lambdas that receive a Connection. Inside those lambdas the checks are EXPECT, since
// ASSERT's bare return does not compile where a value is returned; the ASSERT on the returned
// Status follows outside. The helpers ask SQLite itself for columns and stored text, so the tests
// compare what the file really holds.
std::shared_ptr<Pool> open_pool(const std::string& path) {
  auto p = Pool::open(path);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
  return p.ok() ? *p : nullptr;
}

std::vector<std::string> columns(Pool& pool, const std::string& table) {
  auto rows = pool.run_sync([&](Connection& c) { return c.query("PRAGMA table_info(" + table + ")"); });
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(*r.text("name"));
  return out;
}

std::string stored_sql(Pool& pool, const std::string& table) {
  auto rows = pool.run_sync(
      [&](Connection& c) { return c.query("SELECT sql FROM sqlite_master WHERE type='table' AND name=?", {table}); });
  // A table that does not exist gives "", which shows up as a failed comparison instead of an
  // access past the end.
  return rows->empty() ? "" : *(*rows)[0].text("sql");
}

std::string without_if_not_exists(std::string_view s) {
  std::string out(s);
  auto pos = out.find(" IF NOT EXISTS");
  // 14 is the length of " IF NOT EXISTS" with its leading space, so "CREATE TABLE IF NOT EXISTS
  // users" becomes "CREATE TABLE users". Text without the phrase comes back unchanged.
  if (pos != std::string::npos) out.erase(pos, 14);
  return out;
}

TEST(Schema, FreshFileGetsTheFourTablesAsWritten) {
  TempDir dir;
  auto pool = open_pool(dir.file("dorvane.db"));
  ASSERT_TRUE(init_db(*pool).ok());

  EXPECT_EQ(columns(*pool, "users"), (std::vector<std::string>{"id", "username", "password_hash"}));
  EXPECT_EQ(columns(*pool, "servers"),
            (std::vector<std::string>{"id", "name", "ldap_url", "bind_dn", "bind_password", "skip_tls"}));
  // username stands last because ALTER TABLE adds a column at the end, even on a fresh file.
  EXPECT_EQ(columns(*pool, "sessions"), (std::vector<std::string>{"id", "token", "created_at", "username"}));
  EXPECT_EQ(columns(*pool, "audit_log"), (std::vector<std::string>{"id", "ts", "actor", "action", "target",
                                                                    "server_id", "result", "detail"}));

  // SQLite keeps each statement's text minus "IF NOT EXISTS"; the ALTER appends to sessions.
  EXPECT_EQ(stored_sql(*pool, "users"), without_if_not_exists(kCreateUsers));
  EXPECT_EQ(stored_sql(*pool, "servers"), without_if_not_exists(kCreateServers));
  EXPECT_EQ(stored_sql(*pool, "audit_log"), without_if_not_exists(kCreateAuditLog));
  std::string sessions = without_if_not_exists(kCreateSessions);
  // The insertion goes just before the last character, so kCreateSessions must end in its closing
  // parenthesis, with no semicolon or space after it.
  sessions.insert(sessions.size() - 1, ", username TEXT");
  EXPECT_EQ(stored_sql(*pool, "sessions"), sessions);

  // The texts themselves, with their exact indentation.
  EXPECT_EQ(kCreateUsers,
            "CREATE TABLE IF NOT EXISTS users (\n            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            username TEXT UNIQUE NOT NULL,\n            password_hash TEXT NOT NULL\n        )");
  // The new column has no default, so rows from before the ALTER hold NULL there, which is just
  // what the DELETE below selects.
  EXPECT_EQ(kAddSessionUsername, "ALTER TABLE sessions ADD COLUMN username TEXT");
  EXPECT_EQ(kDeleteAnonymousSessions, "DELETE FROM sessions WHERE username IS NULL");
}

TEST(Schema, FileIsPrivateToItsOwner) {
  TempDir dir;
  auto pool = open_pool(dir.file("dorvane.db"));
  ASSERT_TRUE(init_db(*pool).ok());
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("dorvane.db").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; 0600 leaves reading and writing
  // to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Which of the store's files count as open to others: any that the group or others may read or
// write; a file that is missing is no concern.
TEST(Schema, FilesTheGroupOrOthersMayReadOrWriteAreOpen) {
  struct Case {
    std::string name;
    std::optional<unsigned> mode;  // none: no such file
    bool open;
  };
  // Read and write for group and others are the bits 066. 0640 has 040 of them and 0602 has 002,
  // so both are open; 0710 lets the group execute only, which leaves 0.
  const std::vector<Case> cases = {
      {"dorvane.db", 0640, true},           {"dorvane.db-wal", 0600, false}, {"dorvane.db-shm", 0602, true},
      {"dorvane.db-journal", std::nullopt, false}, {"dorvane.key", 0710, false},
  };
  TempDir dir;
  std::vector<OpenFile> want;
  for (const auto& c : cases) {
    if (!c.mode) continue;
    int fd = ::open(dir.file(c.name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The mode is set by chmod because the one given to open is cut by the umask: under 022, 0602
    // would end up as 0600 and the case would test nothing.
    ASSERT_EQ(::chmod(dir.file(c.name).c_str(), *c.mode), 0);
    if (c.open) want.push_back({dir.file(c.name), *c.mode});
  }
  // Only the database and key paths are passed in, so the -wal, -shm and -journal names have to be
  // worked out from the first. The results are compared by index, so they must come in the order
  // of the cases.
  auto got = files_open_to_others(dir.file("dorvane.db"), dir.file("dorvane.key"));
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(got[i].mode, want[i].mode);
  }
}

TEST(Schema, SecondStartKeepsRowsButNamelessSessions) {
  TempDir dir;
  {
    // The inner scope lets go of the first pool before the file is opened again, so the second
    // init_db meets an existing database as a restart would.
    auto pool = open_pool(dir.file("dorvane.db"));
    ASSERT_TRUE(init_db(*pool).ok());
    auto seeded = pool->run_sync([](Connection& c) -> Status {
      EXPECT_TRUE(c.execute("INSERT INTO users (username, password_hash) VALUES ('a', 'h')").ok());
      EXPECT_TRUE(c.execute("INSERT INTO servers (name, ldap_url, bind_dn, bind_password, skip_tls) VALUES ('s','u','d','p',1)").ok());
      EXPECT_TRUE(c.execute("INSERT INTO sessions (token, created_at, username) VALUES ('t1', 1, 'a')").ok());
      // t2 has no username, so the second start deletes it; t1 stays, which gives the session
      // count of 1 below.
      EXPECT_TRUE(c.execute("INSERT INTO sessions (token, created_at, username) VALUES ('t2', 1, NULL)").ok());
      // No server has id 99. The row must still be accepted and kept, so an audit entry does not
      // depend on a matching servers row.
      EXPECT_TRUE(c.execute("INSERT INTO audit_log (ts, actor, action, target, server_id, result, detail) VALUES (1,'a','x','t',99,'success',NULL)").ok());
      return {};
    });
    ASSERT_TRUE(seeded.ok());
  }
  auto pool = open_pool(dir.file("dorvane.db"));
  ASSERT_TRUE(init_db(*pool).ok());  // the ALTER fails now and is ignored
  // Values are read by column name, so each query has to call its count n. COUNT without GROUP BY
  // gives one row even for an empty table, so index 0 exists.
  auto count = [&](const char* sql) {
    return *(*pool->run_sync([&](Connection& c) { return c.query(sql); }))[0].i64("n");
  };
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM users"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM servers"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM audit_log WHERE server_id = 99"), 1);
}

TEST(Schema, OldSessionsTableGainsTheColumnAndLosesItsRows) {
  TempDir dir;
  {
    auto pool = open_pool(dir.file("dorvane.db"));
    auto seeded = pool->run_sync([](Connection& c) -> Status {
      // Only the sessions statement runs here, without init_db, which leaves a table that has no
      // username column.
      EXPECT_TRUE(c.execute(kCreateSessions).ok());
      EXPECT_TRUE(c.execute("INSERT INTO sessions (token, created_at) VALUES ('old', 1)").ok());
      return {};
    });
    ASSERT_TRUE(seeded.ok());
  }
  auto pool = open_pool(dir.file("dorvane.db"));
  // CREATE TABLE IF NOT EXISTS leaves the old table alone, so the column can come only from the
  // ALTER. The old row then holds NULL in it and is deleted.
  ASSERT_TRUE(init_db(*pool).ok());
  EXPECT_EQ(columns(*pool, "sessions"), (std::vector<std::string>{"id", "token", "created_at", "username"}));
  auto rows = pool->run_sync([](Connection& c) { return c.query("SELECT * FROM sessions"); });
  EXPECT_TRUE(rows->empty());
}

TEST(Schema, UnopenableFileFails) {
  // SQLite creates a missing file but not a missing directory, so the open itself has to report
  // the failure.
  auto p = Pool::open("/nonexistent-dir/dorvane.db");
  EXPECT_FALSE(p.ok());
}

TEST(Records, ServerAndAuditRowsAreReadByName) {
  TempDir dir;
  auto pool = open_pool(dir.file("dorvane.db"));
  ASSERT_TRUE(init_db(*pool).ok());
  auto seeded = pool->run_sync([](Connection& c) -> Status {
    EXPECT_TRUE(c.execute("INSERT INTO servers (name, ldap_url, bind_dn, bind_password, skip_tls) VALUES ('a','u','d','p',1), ('b','u','d','p',0)").ok());
    EXPECT_TRUE(c.execute("INSERT INTO audit_log (ts, actor, action, target, server_id, result, detail) VALUES (5,'x','server.create','t',NULL,'failure','boom')").ok());
    return {};
  });
  ASSERT_TRUE(seeded.ok());
  // The order by id fixes which row is which: 'a' was inserted first and has the lower id.
  auto rows = pool->run_sync([](Connection& c) { return c.query("SELECT * FROM servers ORDER BY id"); });
  auto a = server_from_row((*rows)[0]);
  auto b = server_from_row((*rows)[1]);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->skip_tls);
  EXPECT_FALSE(b->skip_tls);
  EXPECT_EQ(a->bind_password, "p");

  auto audit = pool->run_sync([](Connection& c) {
    // The LEFT JOIN keeps an audit row whose server_id is NULL or matches no server; an inner join
    // would return nothing here. The alias is needed because the reader looks for server_name.
    return c.query("SELECT a.id, a.ts, a.actor, a.action, a.target, a.server_id, s.name AS server_name, a.result, a.detail "
                   "FROM audit_log a LEFT JOIN servers s ON s.id = a.server_id");
  });
  auto e = audit_entry_from_row((*audit)[0]);
  ASSERT_TRUE(e.ok()) << e.error();
  // NULL must arrive as an empty optional, not as 0 or an empty name.
  EXPECT_FALSE(e->server_id);
  EXPECT_FALSE(e->server_name);
  EXPECT_EQ(e->detail.value_or(""), "boom");

  // A NULL where a value is required, or a missing column, is a decoding error.
  auto bad = pool->run_sync([](Connection& c) { return c.query("SELECT 1 AS id, NULL AS name"); });
  // This row has both faults: name is NULL, and ldap_url and the columns after it are absent.
  EXPECT_FALSE(server_from_row((*bad)[0]).ok());
}

TEST(Pool, ManyConcurrentJobsShareAtMostTenConnections) {
  TempDir dir;
  auto pool = open_pool(dir.file("dorvane.db"));
  ASSERT_TRUE(init_db(*pool).ok());
  boost::asio::io_context io;
  int done = 0;
  // The coroutines are only queued here and start in io.run(), so i is captured by value: by then
  // the loop variable is gone. It also makes the names u0 to u199 distinct, as the UNIQUE username
  // requires.
  for (int i = 0; i < 200; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          auto job = [i](Connection& c) {
            return c.execute("INSERT INTO users (username, password_hash) VALUES (?, 'h')", {"u" + std::to_string(i)});
          };
          auto r = co_await pool->run(std::move(job));
          EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
          ++done;
        },
        boost::asio::detached);
  }
  // run() returns once no work is left, so done and the row count are read after the last job has
  // finished.
  io.run();
  EXPECT_EQ(done, 200);
  // How many connections get opened depends on timing, so only the upper limit is checked.
  EXPECT_LE(pool->open_connections(), 10u);
  auto n = pool->run_sync([](Connection& c) { return c.query("SELECT COUNT(*) AS n FROM users"); });
  // All 200 rows must be there: a writer that met a locked database has to wait its turn, not lose
  // its insert.
  EXPECT_EQ(*(*n)[0].i64("n"), 200);
}

}  // namespace
