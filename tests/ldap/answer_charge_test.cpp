// The bound on decoded answers under way, through the client: a search whose share would take
// the answers under way past the bound fails with its own text and ends its connection, a
// caller keeps its answer's share as long as it keeps the answer, a later search fits again
// once the others have been dropped, and the one search that finds the bound full waits for
// room and goes on when room is given back. (The budget's rules themselves:
// answer_budget_test.cpp.)
#include "ldap/answer_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ldap/answer_budget.hpp"
#include "ldap/client.hpp"
#include "ldap/limits.hpp"
#include "ldap/messages.hpp"
#include "support/fake_ldap_server.hpp"

namespace dorvane::ldap {
namespace {

using namespace test::fake_ldap;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

template <class T>
std::string text_of(const Result<T>& o) {
  return o ? "ok" : o.error();
}

// Searches of 40 entries of 10 KB each (about 430 KB decoded) on connections of their own,
// under a bound of 1 MiB in all and no smaller bound per search.
// (Each search below that fails by a bound full of answers still held waits for room first.)
class AnswersInAllTest : public ::testing::Test {
 protected:
  // A search that finds a bound full waits `wait` for room before it fails.
  static std::shared_ptr<AnswerBudget> budget_of(std::chrono::milliseconds wait) {
    LdapLimits l;
    l.connect_timeout = 10s;
    l.operation_timeout = 30s;
    l.max_answer_bytes_in_all = kMiB;
    l.max_wait_for_room = wait;
    return std::make_shared<AnswerBudget>(l);
  }
  asio::awaitable<Result<Handle>> connect() { return test::connect_fake(server_.port(), budget_); }

  std::shared_ptr<AnswerBudget> budget_ = budget_of(300ms);

  static asio::awaitable<Result<SearchResult>> search(Handle& h) {
    const std::vector<std::string> attrs;
    co_return co_await h.search("DC=x", Scope::Subtree, "(objectClass=*)", attrs);
  }

  FakeLdapServer server_{[](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest)
      for (int i = 0; i < 40; ++i) s.entry(req.id, "CN=e" + std::to_string(i), {{"v", {std::string(10'000, 'x')}}});
    s.answer(req);
  }};
};

TEST_F(AnswersInAllTest, ASearchPastTheBoundInAllFailsUntilTheHeldAnswersAreDropped) {
  const std::size_t before = budget_->held();
  const std::string past = "answers under way too large: more than 1 MiB in all";
  EXPECT_TRUE(test::run_io([&]() -> asio::awaitable<void> {
    auto first = co_await connect();
    auto second = co_await connect();
    auto third = co_await connect();
    if (!first || !second || !third) {
      ADD_FAILURE() << "no connection";
      co_return;
    }
    // Two answers fit and stay counted while their connections hold them.
    auto a = co_await search(*first);
    auto b = co_await search(*second);
    EXPECT_EQ(text_of(a), "ok");
    EXPECT_EQ(text_of(b), "ok");
    const std::size_t held = budget_->held() - before;
    EXPECT_GT(held, 800'000u);
    EXPECT_LE(held, kMiB);

    // The third does not: it fails with the text of the bound in all, and its connection ends
    // as one past its own bound does, and what it had gathered is given back at once. The
    // others' answers are untouched.
    auto c = co_await search(*third);
    EXPECT_EQ(text_of(c), past);
    EXPECT_EQ(third->ended(), past);
    EXPECT_EQ(budget_->held() - before, held);
    EXPECT_EQ(third->take_answer_charge().bytes(), 0u);

    // A caller that keeps an answer takes its share from the connection and holds it.
    AnswerBudget::Charge kept = first->take_answer_charge();
    EXPECT_GT(kept.bytes(), 400'000u);
    *first = Handle();  // the connection is dropped; the share stays with `kept`
    EXPECT_EQ(budget_->held() - before, held);

    // Once the second connection has been dropped, a new search fits beside the kept answer.
    *second = Handle();
    auto fourth = co_await connect();
    if (!fourth) co_return;
    EXPECT_EQ(text_of(co_await search(*fourth)), "ok");
    EXPECT_EQ(text_of(co_await search(*fourth)), past);  // the connection holds both of its answers
  }));
  EXPECT_EQ(budget_->held(), before);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Two answers held fill the bound in all; a third search waits for room instead of failing,
// and goes on once one of the held answers is dropped. The one search that waits holds the
// bound's claim, so a fourth one meanwhile fails at once.
TEST_F(AnswersInAllTest, ASearchThatFindsTheBoundFullWaitsForTheRoomThatIsGivenBack) {
  budget_ = budget_of(10s);
  const std::size_t before = budget_->held();
  EXPECT_TRUE(test::run_io([&]() -> asio::awaitable<void> {
    auto first = co_await connect();
    auto second = co_await connect();
    auto third = co_await connect();
    auto fourth = co_await connect();
    if (!first || !second || !third || !fourth) {
      ADD_FAILURE() << "no connection";
      co_return;
    }
    EXPECT_EQ(text_of(co_await search(*first)), "ok");
    EXPECT_EQ(text_of(co_await search(*second)), "ok");

    std::optional<std::string> waited;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { waited = text_of(co_await search(*third)); }, asio::detached);
    co_await sleep_for(300ms);
    EXPECT_EQ(waited, std::nullopt);  // still waiting for room
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(co_await search(*fourth)), "answers under way too large: more than 1 MiB in all");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // refused at once
    EXPECT_EQ(waited, std::nullopt);

    *first = Handle();  // its answer's room comes back, and wakes the waiting search
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < 500 && !waited; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(waited, "ok");
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 5s);  // well before its wait of 10 s ends
  }));
  EXPECT_EQ(budget_->held(), before);
}

}  // namespace
}  // namespace dorvane::ldap
