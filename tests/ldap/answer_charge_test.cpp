// The process-wide bound on decoded answers under way: each answer's charge counts into one
// counter while its entries arrive and while it is held, and gives its share back when it is
// dropped; a search whose share would take the answers under way past the bound fails with its
// own text, and a later one fits again once the others have been dropped.
#include "ldap/answer_charge.hpp"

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

#include "ldap/answer_share.hpp"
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
std::string text_of(const Outcome<T>& o) {
  return o ? "ok" : o.error().text;
}

TEST(AnswerCharge, CountsInTheProcessUntilItsHolderDropsIt) {
  const std::size_t before = AnswerCharge::under_way();
  {
    AnswerCharge a;
    EXPECT_TRUE(a.add(100, before + 1000));
    EXPECT_TRUE(a.add(900, before + 1000));  // exactly at the bound still fits
    EXPECT_EQ(a.bytes(), 1000u);
    EXPECT_EQ(AnswerCharge::under_way(), before + 1000);

    AnswerCharge b;
    EXPECT_FALSE(b.add(1, before + 1000));  // past the bound in all: nothing counted
    EXPECT_EQ(b.bytes(), 0u);
    EXPECT_EQ(AnswerCharge::under_way(), before + 1000);
    EXPECT_TRUE(b.add(1, before + 1001));
    EXPECT_EQ(AnswerCharge::under_way(), before + 1001);

    // Moving hands the share on; nothing is given back or counted twice.
    AnswerCharge moved = std::move(a);
    EXPECT_EQ(a.bytes(), 0u);
    EXPECT_EQ(moved.bytes(), 1000u);
    EXPECT_EQ(AnswerCharge::under_way(), before + 1001);

    // Merging takes the other's share over.
    moved.merge(std::move(b));
    EXPECT_EQ(moved.bytes(), 1001u);
    EXPECT_EQ(b.bytes(), 0u);
    EXPECT_EQ(AnswerCharge::under_way(), before + 1001);

    // Assigning over a charge gives the old share back.
    AnswerCharge c;
    EXPECT_TRUE(c.add(5, before + 2000));
    moved = std::move(c);
    EXPECT_EQ(moved.bytes(), 5u);
    EXPECT_EQ(AnswerCharge::under_way(), before + 5);

    moved.give_back();
    EXPECT_EQ(moved.bytes(), 0u);
    EXPECT_EQ(AnswerCharge::under_way(), before);
    EXPECT_TRUE(moved.add(7, before + 7));
  }
  // Dropped: everything given back.
  EXPECT_EQ(AnswerCharge::under_way(), before);
}

TEST(AnswerCharge, TheBoundInAllHasItsOwnText) {
  EXPECT_EQ(answers_in_all_text(512 * kMiB), "answers under way too large: more than 512 MiB in all");
  EXPECT_EQ(answers_in_all_text(4000), "answers under way too large: more than 4000 bytes in all");
  EXPECT_EQ(LdapLimits{}.max_answer_bytes_in_all, 512 * kMiB);
}

TEST(AnswerCharge, AShareTakesAtMostHalfOfTheBoundInAllAndTheOthersKeepTheRest) {
  const std::size_t before = AnswerCharge::under_way();
  const std::size_t in_all = before + 1000;  // each share may hold 500
  auto hostile = answer_share("share test: hostile");
  auto other = answer_share("share test: other");
  EXPECT_EQ(answer_share("share test: hostile"), hostile);  // one key, one share
  EXPECT_EQ(answer_share(""), nullptr);
  struct Step {
    std::shared_ptr<AnswerShare>* share;
    std::size_t bytes;
    AnswerCharge::Taken taken;
  };
  std::vector<AnswerCharge> held;
  for (const Step& step : std::vector<Step>{
           {&hostile, 300, AnswerCharge::Taken::Yes},
           {&hostile, 200, AnswerCharge::Taken::Yes},        // exactly the share still fits
           {&hostile, 1, AnswerCharge::Taken::PastShare},    // past its share, not the bound in all
           {&other, 500, AnswerCharge::Taken::Yes},          // another server still has its half
           {&other, 1, AnswerCharge::Taken::PastAll},
       }) {
    AnswerCharge c(*step.share);
    EXPECT_EQ(c.take(step.bytes, in_all), step.taken) << step.bytes;
    held.push_back(std::move(c));
  }
  EXPECT_EQ(hostile->under_way(), 500u);
  EXPECT_EQ(other->under_way(), 500u);
  EXPECT_EQ(AnswerCharge::under_way(), before + 1000);

  // Merged charges of two shares give back to each of them.
  {
    AnswerCharge both;
    both.merge(std::move(held[0]));
    both.merge(std::move(held[3]));
    EXPECT_EQ(both.bytes(), 800u);
    both.give_back();
    EXPECT_EQ(hostile->under_way(), 200u);
    EXPECT_EQ(other->under_way(), 0u);
  }
  held.clear();
  EXPECT_EQ(hostile->under_way(), 0u);
  EXPECT_EQ(AnswerCharge::under_way(), before);

  // A share lives while something holds it; then its key names a new one.
  std::weak_ptr<AnswerShare> gone = hostile;
  hostile.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(answer_share("share test: hostile")->under_way(), 0u);

  EXPECT_EQ(answers_from_server_text(512 * kMiB), "answers under way from this server too large: more than 256 MiB");
  EXPECT_EQ(answers_from_server_text(kMiB), "answers under way from this server too large: more than 0.5 MiB");
}

// Searches of 40 entries of 10 KB each (about 430 KB decoded) on connections of their own,
// under a bound of 1 MiB in all and no smaller bound per search.
// (Each search below that fails by a bound full of answers still held waits for room first.)
class AnswersInAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LdapLimits l;
    l.connect_timeout = 10s;
    l.operation_timeout = 30s;
    l.max_answer_bytes_in_all = kMiB;
    // A search that finds a bound full waits this long for room before it fails.
    l.max_wait_for_room = 300ms;
    set_ldap_limits(l);
  }
  void TearDown() override { set_ldap_limits(LdapLimits{}); }

  static asio::awaitable<Outcome<SearchResult>> search(Handle& h) {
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
  const std::size_t before = AnswerCharge::under_way();
  const std::string past = "answers under way too large: more than 1 MiB in all";
  EXPECT_TRUE(test::run_io([&]() -> asio::awaitable<void> {
    auto first = co_await test::connect_fake(server_.port());
    auto second = co_await test::connect_fake(server_.port());
    auto third = co_await test::connect_fake(server_.port());
    if (!first || !second || !third) {
      ADD_FAILURE() << "no connection";
      co_return;
    }
    // Two answers fit and stay counted while their connections hold them.
    auto a = co_await search(*first);
    auto b = co_await search(*second);
    EXPECT_EQ(text_of(a), "ok");
    EXPECT_EQ(text_of(b), "ok");
    const std::size_t held = AnswerCharge::under_way() - before;
    EXPECT_GT(held, 800'000u);
    EXPECT_LE(held, kMiB);

    // The third does not: it fails with the text of the bound in all, and its connection ends
    // as one past its own bound does, and what it had gathered is given back at once. The
    // others' answers are untouched.
    auto c = co_await search(*third);
    EXPECT_EQ(text_of(c), past);
    EXPECT_EQ(third->ended(), past);
    EXPECT_EQ(AnswerCharge::under_way() - before, held);
    EXPECT_EQ(third->take_answer_charge().bytes(), 0u);

    // A caller that keeps an answer takes its share from the connection and holds it.
    AnswerCharge kept = first->take_answer_charge();
    EXPECT_GT(kept.bytes(), 400'000u);
    *first = Handle();  // the connection is dropped; the share stays with `kept`
    EXPECT_EQ(AnswerCharge::under_way() - before, held);

    // Once the second connection has been dropped, a new search fits beside the kept answer.
    *second = Handle();
    auto fourth = co_await test::connect_fake(server_.port());
    if (!fourth) co_return;
    EXPECT_EQ(text_of(co_await search(*fourth)), "ok");
    EXPECT_EQ(text_of(co_await search(*fourth)), past);  // the connection holds both of its answers
  }));
  EXPECT_EQ(AnswerCharge::under_way(), before);
}

// Two connections of one server's share and one of another's: the second answer of the first
// server fails by its share (the bound in all has room left) while the other server's answer
// still fits.
TEST_F(AnswersInAllTest, OneServersAnswersTakeAtMostItsShare) {
  const std::size_t before = AnswerCharge::under_way();
  EXPECT_TRUE(test::run_io([&]() -> asio::awaitable<void> {
    auto connect = [&](const char* key) { return test::connect_fake(server_.port(), answer_share(key)); };
    auto first = co_await connect("server 1");
    auto second = co_await connect("server 1");
    auto third = co_await connect("server 2");
    if (!first || !second || !third) {
      ADD_FAILURE() << "no connection";
      co_return;
    }
    EXPECT_EQ(text_of(co_await search(*first)), "ok");
    const std::string past = "answers under way from this server too large: more than 0.5 MiB";
    EXPECT_EQ(text_of(co_await search(*second)), past);
    EXPECT_EQ(second->ended(), past);
    EXPECT_EQ(text_of(co_await search(*third)), "ok");
    // Once the first server's answer is dropped, its share has room again.
    *first = Handle();
    auto again = co_await connect("server 1");
    if (!again) co_return;
    EXPECT_EQ(text_of(co_await search(*again)), "ok");
  }));
  EXPECT_EQ(AnswerCharge::under_way(), before);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Two answers held fill the bound in all; a third search waits for room instead of failing,
// and goes on once one of the held answers is dropped. The one search that waits holds the
// bound's claim, so a fourth one meanwhile fails at once.
TEST_F(AnswersInAllTest, ASearchThatFindsTheBoundFullWaitsForTheRoomThatIsGivenBack) {
  LdapLimits l = ldap_limits();
  l.max_wait_for_room = 10s;
  set_ldap_limits(l);
  const std::size_t before = AnswerCharge::under_way();
  EXPECT_TRUE(test::run_io([&]() -> asio::awaitable<void> {
    auto first = co_await test::connect_fake(server_.port());
    auto second = co_await test::connect_fake(server_.port());
    auto third = co_await test::connect_fake(server_.port());
    auto fourth = co_await test::connect_fake(server_.port());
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

    *first = Handle();  // its answer's room comes back
    for (int i = 0; i < 500 && !waited; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(waited, "ok");
  }));
  EXPECT_EQ(AnswerCharge::under_way(), before);
}

}  // namespace
}  // namespace dorvane::ldap
