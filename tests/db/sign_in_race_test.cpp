// The sign-in races, driven step by step against the store: a log-in whose hash was checked
// before its account was removed or given a new password, and two adds of one name in
// different letter case while one of them holds the write lock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <thread>
#include <vector>

#include "db/admins.hpp"
#include "db/pool.hpp"
#include "db/schema.hpp"
#include "db/sessions.hpp"
#include "support/process.hpp"

namespace dorvane::db {
namespace {

namespace asio = boost::asio;

class SignInRace : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Pool::open(dir_->file("dorvane.db"));
    ASSERT_TRUE(p.ok()) << p.error();
    pool_ = *p;
    ASSERT_TRUE(init_db(*pool_).ok());
    for (const char* name : {"admin", "bob"}) {
      auto r = pool_->run_sync([&](Connection& c) { return c.execute(kInsertUser, {name, std::string("hash-1")}); });
      ASSERT_TRUE(r.ok());
    }
  }

  // Runs the store call to its end on an io_context of its own (on `thread` when given).
  template <class T>
  static void start(asio::io_context& io, asio::awaitable<T> a, std::optional<T>& out) {
    auto body = [](asio::awaitable<T> call, std::optional<T>& result) -> asio::awaitable<void> {
      T r = co_await std::move(call);
      result.emplace(std::move(r));
    };
    asio::co_spawn(io, body(std::move(a), out), asio::detached);
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    asio::io_context io;
    std::optional<T> out;
    start(io, std::move(a), out);
    io.run();
    return std::move(*out);
  }

  int64_t count(const std::string& sql) {
    auto rows = pool_->run_sync([&](Connection& c) { return c.query(sql); });
    return rows.ok() && !rows->empty() ? *rows->front().i64("n") : -1;
  }

  std::unique_ptr<dorvane::test::TempDir> dir_ = std::make_unique<dorvane::test::TempDir>();
  std::shared_ptr<Pool> pool_;
};

// Log-in read "hash-1" for bob and checked the password against it; then, before its insert,
// one of these happens. The insert must then find no account holding that hash.
TEST_F(SignInRace, ASessionIsInsertedOnlyWhileTheCheckedHashHolds) {
  enum class Between { Nothing, Removal, PasswordChange };
  struct Case {
    Between between;
    bool inserted;
  };
  for (const Case& c : std::vector<Case>{{Between::Nothing, true}, {Between::Removal, false}, {Between::PasswordChange, false}}) {
    SCOPED_TRACE(static_cast<int>(c.between));
    pool_.reset();
    dir_ = std::make_unique<dorvane::test::TempDir>();  // a fresh database for each case
    SetUp();
    if (c.between == Between::Removal) {
      auto removed = run(delete_admin_and_sessions(*pool_, "bob", "admin"));
      ASSERT_TRUE(removed.ok() && *removed);
    } else if (c.between == Between::PasswordChange) {
      ASSERT_TRUE(run(change_admin_password(*pool_, "bob", "hash-2", "no-session")).ok());
    }
    auto inserted = run(insert_session_while_hash_holds(*pool_, "key-1", 0, "bob", "hash-1"));
    ASSERT_TRUE(inserted.ok()) << inserted.error();
    EXPECT_EQ(*inserted, c.inserted);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE username = 'bob'"), c.inserted ? 1 : 0);
    // The success rows of the changes were committed with them.
    int64_t changes = c.between == Between::Nothing ? 0 : 1;
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM audit_log WHERE result = 'success'"), changes);
  }
  // With the new hash, a new log-in gets its session.
  auto fresh = run(insert_session_while_hash_holds(*pool_, "key-2", 0, "bob", "hash-2"));
  EXPECT_TRUE(fresh.ok() && *fresh);
}

// Another add of "Dave" holds the write lock with its row not yet committed when the add of
// "DAVE" starts: the add's check waits for the lock instead of reading around it, and finds
// "Dave" once the other commits.
TEST_F(SignInRace, TwoAddsOfOneNameInDifferentCaseInsertOnce) {
  auto other = Connection::open(dir_->file("dorvane.db"));
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_TRUE((*other)->execute("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE((*other)->execute(kInsertUser, {"Dave", "hash-x"}).ok());

  asio::io_context io;
  std::optional<Result<bool>> added;
  start(io, add_admin(*pool_, "DAVE", "hash-y", "admin"), added);
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE((*other)->execute("COMMIT").ok());
  runner.join();
  ASSERT_TRUE(added.has_value());
  auto r = std::move(*added);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM users WHERE username = 'dave' COLLATE NOCASE"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM audit_log"), 0);  // nothing was written for the refused add

  auto carol = run(add_admin(*pool_, "carol", "hash-z", "admin"));
  ASSERT_TRUE(carol.ok() && *carol);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM audit_log WHERE action = 'settings.admin_create' AND target = 'carol' "
                  "AND actor = 'admin' AND result = 'success'"),
            1);
}

}  // namespace
}  // namespace dorvane::db
