// One administrator's share of sessions: a sign-in past it ends that administrator's oldest.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "db/admins.hpp"
#include "db/schema.hpp"
#include "db/sessions.hpp"
#include "support/process.hpp"

namespace dorvane::db {
namespace {

namespace asio = boost::asio;

class SessionShare : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Pool::open(dir_.file("dorvane.db"));
    ASSERT_TRUE(p.ok()) << p.error();
    pool_ = *p;
    ASSERT_TRUE(init_db(*pool_).ok());
    for (const char* name : {"admin", "bob"}) {
      auto r = pool_->run_sync([&](Connection& c) { return c.execute(kInsertUser, {name, std::string("hash")}); });
      ASSERT_TRUE(r.ok());
    }
  }

  bool sign_in(const std::string& key, int64_t at, const std::string& who, int64_t share = kSessionsPerAdmin) {
    asio::io_context io;
    std::optional<Result<bool>> out;
    auto body = [&]() -> asio::awaitable<void> {
      out.emplace(co_await insert_session_while_hash_holds(*pool_, key, at, who, "hash", share));
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run();
    return out && out->ok() && **out;
  }

  std::vector<std::string> keys(const std::string& who) {
    auto rows = pool_->run_sync(
        [&](Connection& c) { return c.query("SELECT token FROM sessions WHERE username = ? ORDER BY token", {who}); });
    std::vector<std::string> out;
    if (rows.ok())
      for (auto& row : *rows) {
        auto token = row.opt_text("token");
        out.push_back(token.ok() && token->has_value() ? **token : std::string());
      }
    return out;
  }

  dorvane::test::TempDir dir_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(SessionShare, ASignInPastTheShareEndsTheOldestByCreationTimeAndNoOtherAdministrators) {
  struct Case {
    std::string key;
    int64_t created_at;
    std::vector<std::string> left;  // admin's sessions after this sign-in
  };
  // Keys signed in out of order of their creation times; ties go to the older row.
  const std::vector<Case> cases = {
      {"k1", 50, {"k1"}},
      {"k2", 10, {"k1", "k2"}},
      {"k3", 30, {"k1", "k2", "k3"}},
      {"k4", 40, {"k1", "k3", "k4"}},  // k2 (10) is the oldest
      {"k5", 40, {"k1", "k4", "k5"}},  // k3 (30)
      {"k6", 60, {"k1", "k5", "k6"}},  // k4 and k5 share 40: the earlier row goes
  };
  ASSERT_TRUE(sign_in("b1", 1, "bob", 3));
  ASSERT_TRUE(sign_in("b2", 2, "bob", 3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(sign_in(c.key, c.created_at, "admin", 3));
    EXPECT_EQ(keys("admin"), c.left);
  }
  EXPECT_EQ(keys("bob"), (std::vector<std::string>{"b1", "b2"}));
}

TEST_F(SessionShare, AnAdministratorKeepsTheNewest64) {
  for (int i = 0; i < kSessionsPerAdmin + 1; ++i) ASSERT_TRUE(sign_in("key-" + std::to_string(1000 + i), i, "admin"));
  auto left = keys("admin");
  ASSERT_EQ(left.size(), static_cast<std::size_t>(kSessionsPerAdmin));
  EXPECT_EQ(left.front(), "key-1001");  // key-1000, the first, was ended
  // A refused insert (no account holds that hash) ends nothing.
  asio::io_context io;
  std::optional<Result<bool>> out;
  auto body = [&]() -> asio::awaitable<void> {
    out.emplace(co_await insert_session_while_hash_holds(*pool_, "stray", 999, "admin", "other-hash"));
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  ASSERT_TRUE(out && out->ok());
  EXPECT_FALSE(**out);
  EXPECT_EQ(keys("admin").size(), static_cast<std::size_t>(kSessionsPerAdmin));
}

}  // namespace
}  // namespace dorvane::db
