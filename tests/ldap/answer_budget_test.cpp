// The bound on decoded answers under way, in-process: charges count into their budget while they
// are held, each server's share takes at most half of the bound, the first answer that finds a
// full bound claims it and may wait for room (for at most the wait limit, by the budget's clock),
// and room given back wakes whoever waits for it.
#include "ldap/answer_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ldap/limits.hpp"

namespace dorvane::ldap {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr AnswerBudget::ServerId kHostile{1};
constexpr AnswerBudget::ServerId kOther{2};

// A budget of `in_all` bytes in all whose clock the test moves by hand.
struct Budget {
  explicit Budget(std::size_t in_all, std::chrono::milliseconds wait = 300ms, std::size_t per_answer = kMaxSearchBytes) {
    LdapLimits l;
    l.max_answer_bytes_in_all = in_all;
    l.max_search_bytes = per_answer;
    l.max_wait_for_room = wait;
    budget = std::make_shared<AnswerBudget>(l, [this] { return now; });
  }
  AnswerBudget::Clock::time_point now{};
  std::shared_ptr<AnswerBudget> budget;
};

TEST(AnswerBudget, ChargesCountInTheirBudgetUntilTheirHolderDropsThem) {
  Budget b(1000);
  AnswerBudget& budget = *b.budget;
  {
    AnswerBudget::Charge a(b.budget);
    EXPECT_TRUE(a.add(100));
    EXPECT_TRUE(a.add(900));  // exactly at the bound still fits
    EXPECT_EQ(a.bytes(), 1000u);
    EXPECT_EQ(budget.held(), 1000u);

    AnswerBudget::Charge c(b.budget);
    EXPECT_FALSE(c.add(1));  // past the bound in all: nothing counted
    EXPECT_EQ(c.bytes(), 0u);
    EXPECT_EQ(budget.held(), 1000u);

    // Moving hands the share on; nothing is given back or counted twice.
    AnswerBudget::Charge moved = std::move(a);
    EXPECT_EQ(a.bytes(), 0u);
    EXPECT_EQ(moved.bytes(), 1000u);
    EXPECT_EQ(budget.held(), 1000u);

    // Assigning over a charge gives the old share back.
    moved = AnswerBudget::Charge(b.budget);
    EXPECT_EQ(moved.bytes(), 0u);
    EXPECT_EQ(budget.held(), 0u);

    // Merging takes the other's share over, into a charge of no budget too.
    EXPECT_TRUE(c.add(7));
    AnswerBudget::Charge small(b.budget);
    EXPECT_TRUE(small.add(5));
    AnswerBudget::Charge none;
    none.merge(std::move(c));
    none.merge(std::move(small));
    EXPECT_EQ(c.bytes(), 0u);
    EXPECT_EQ(none.bytes(), 12u);
    EXPECT_EQ(budget.held(), 12u);
    EXPECT_EQ(none.budget(), b.budget);

    none.give_back();
    EXPECT_EQ(none.bytes(), 0u);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_TRUE(none.add(7));
  }
  // Dropped: everything given back.
  EXPECT_EQ(budget.held(), 0u);
  // A charge of no budget holds nothing.
  EXPECT_FALSE(AnswerBudget::Charge().add(1));
}

TEST(AnswerBudget, AShareTakesAtMostHalfOfTheBoundInAllAndTheOthersKeepTheRest) {
  Budget b(1000);  // each share may hold 500
  AnswerBudget& budget = *b.budget;
  auto hostile = budget.share(kHostile);
  auto other = budget.share(kOther);
  EXPECT_EQ(budget.share(kHostile), hostile);  // one key, one share
  EXPECT_EQ(budget.share(std::nullopt), nullptr);
  EXPECT_EQ(budget.shares(), 2u);
  // Another budget has shares of its own.
  EXPECT_NE(Budget(1000).budget->share(kHostile), hostile);
  struct Step {
    std::shared_ptr<AnswerBudget::Share>* share;
    std::size_t bytes;
    AnswerBudget::Taken taken;
  };
  std::vector<AnswerBudget::Charge> held;
  for (const Step& step : std::vector<Step>{
           {&hostile, 300, AnswerBudget::Taken::Yes},
           {&hostile, 200, AnswerBudget::Taken::Yes},      // exactly the share still fits
           {&hostile, 1, AnswerBudget::Taken::PastShare},  // past its share, not the bound in all
           {&other, 500, AnswerBudget::Taken::Yes},        // another server still has its half
           {&other, 1, AnswerBudget::Taken::PastAll},
       }) {
    AnswerBudget::Charge c(b.budget, *step.share);
    EXPECT_EQ(c.take(step.bytes), step.taken) << step.bytes;
    held.push_back(std::move(c));
  }
  EXPECT_EQ(hostile->under_way(), 500u);
  EXPECT_EQ(other->under_way(), 500u);
  EXPECT_EQ(budget.held(), 1000u);

  // Merged charges of two shares give back to each of them.
  {
    AnswerBudget::Charge both;
    both.merge(std::move(held[0]));
    both.merge(std::move(held[3]));
    EXPECT_EQ(both.bytes(), 800u);
    both.give_back();
    EXPECT_EQ(hostile->under_way(), 200u);
    EXPECT_EQ(other->under_way(), 0u);
  }
  held.clear();
  EXPECT_EQ(hostile->under_way(), 0u);
  EXPECT_EQ(budget.held(), 0u);

  // A share lives while something holds it; then its key leaves the table and names a new one.
  std::weak_ptr<AnswerBudget::Share> gone = hostile;
  hostile.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(budget.shares(), 1u);
  EXPECT_EQ(budget.share(kHostile)->under_way(), 0u);

  EXPECT_EQ(answers_from_server_text(512 * kMiB), "answers under way from this server too large: more than 256 MiB");
  EXPECT_EQ(answers_from_server_text(kMiB), "answers under way from this server too large: more than 0.5 MiB");
}

TEST(AnswerBudget, TheBoundInAllHasItsOwnText) {
  EXPECT_EQ(answers_in_all_text(512 * kMiB), "answers under way too large: more than 512 MiB in all");
  EXPECT_EQ(answers_in_all_text(4000), "answers under way too large: more than 4000 bytes in all");
  EXPECT_EQ(LdapLimits{}.max_answer_bytes_in_all, 512 * kMiB);
}

// Of the answers that find the bound in all full, the first claims it and may wait for room
// while others hold part of it, for at most the wait limit; the others are refused at once.
TEST(AnswerBudget, TheFirstAnswerThatFindsTheBoundFullClaimsItForAtMostTheWaitLimit) {
  Budget b(1000, 300ms);
  const std::string past = "answers under way too large: more than 1000 bytes in all";
  AnswerBudget::Answer held(b.budget);
  EXPECT_EQ(held.add(600), std::nullopt);
  AnswerBudget::Answer first(b.budget);
  AnswerBudget::Answer second(b.budget);
  EXPECT_EQ(first.add(500), past);
  EXPECT_EQ(second.add(500), past);
  EXPECT_EQ(first.wait_until(), std::nullopt);
  EXPECT_TRUE(first.may_wait_for_room(0));
  EXPECT_EQ(first.wait_until(), b.now + 300ms);
  EXPECT_FALSE(second.may_wait_for_room(0));  // the claim is the first one's
  EXPECT_TRUE(first.may_wait_for_room(0));    // and stays so

  b.now += 299ms;
  EXPECT_TRUE(first.may_wait_for_room(0));
  b.now += 1ms;
  EXPECT_FALSE(first.may_wait_for_room(0));  // waited the whole limit
  first.stop_waiting();
  EXPECT_TRUE(second.may_wait_for_room(0));  // the claim is free again
  second.stop_waiting();

  // Room given back lets an answer in that did not fit before.
  held.take_charge().give_back();
  EXPECT_EQ(first.add(500), std::nullopt);
  EXPECT_EQ(b.budget->held(), 500u);

  // One that fills the bound alone (with what its own connection holds besides: here the 500 of
  // `first`) never waits: no other answer holds room that could come back.
  AnswerBudget::Answer alone(b.budget);
  EXPECT_EQ(alone.add(400), std::nullopt);
  EXPECT_EQ(alone.add(200), past);
  EXPECT_FALSE(alone.may_wait_for_room(500));
  EXPECT_TRUE(alone.may_wait_for_room(0));  // `first` belongs to another connection
  // An answer short of its own bound never waits either.
  Budget small(1000, 300ms, 100);
  AnswerBudget::Answer own(small.budget);
  EXPECT_EQ(own.add(101), "search answer too large: more than 100 bytes");
  EXPECT_FALSE(own.may_wait_for_room(0));
}

// A full share has a claim of its own: one answer of that server waits, while an answer of
// another server is not held up by it.
TEST(AnswerBudget, AFullShareHasAClaimOfItsOwn) {
  Budget b(1000, 300ms, 1000);
  auto one = b.budget->share(AnswerBudget::ServerId{1});
  auto two = b.budget->share(AnswerBudget::ServerId{2});
  AnswerBudget::Answer held(b.budget, one);
  EXPECT_EQ(held.add(400), std::nullopt);
  AnswerBudget::Answer first(b.budget, one);
  AnswerBudget::Answer second(b.budget, one);
  EXPECT_EQ(first.add(200), answers_from_server_text(1000));
  EXPECT_EQ(second.add(200), answers_from_server_text(1000));
  EXPECT_TRUE(first.may_wait_for_room(0));
  EXPECT_FALSE(second.may_wait_for_room(0));
  // The other server's answers fit, and one of them that finds the bound in all full claims
  // that bound, which the first does not hold.
  AnswerBudget::Answer other(b.budget, two);
  EXPECT_EQ(other.add(500), std::nullopt);
  AnswerBudget::Answer more(b.budget, two);
  EXPECT_EQ(more.add(200), answers_in_all_text(1000));
  EXPECT_TRUE(more.may_wait_for_room(0));
}

// The one question an answer asks, at the edges of each bound: a budget of 1000 bytes in all
// (each server's share 500) and 600 per answer, the room or the count asked for while other
// answers hold `others` in all (of which `of_server` in the asking answer's share).
TEST(AnswerBudget, AnAnswerIsToldFitWaitOrRefuseAtTheEdgesOfEachBound) {
  using V = AnswerBudget::Verdict;
  const std::string own = "search answer too large: more than 600 bytes";
  const std::string in_all = answers_in_all_text(1000);
  const std::string from_server = answers_from_server_text(1000);
  const auto until = AnswerBudget::Clock::time_point{} + 300ms;
  struct Case {
    const char* what;
    std::size_t others;
    std::size_t of_server;
    bool in_share;
    AnswerBudget::Ask ask;
    V verdict;
  };
  const std::vector<Case> cases{
      {"room within every bound", 0, 0, false, {.besides = 100}, V::fit(500)},
      {"no room left, first look", 0, 0, false, {.besides = 600}, V::fit(0)},
      {"no room left of its own bound", 0, 0, false, {.besides = 600, .more_than = 0}, V::refuse(own)},
      {"one byte left in all", 899, 0, false, {.besides = 100, .more_than = 0}, V::fit(1)},
      {"the bound in all full: it waits", 900, 0, false, {.besides = 100, .more_than = 0}, V::wait(until)},
      {"full, but no operation to wait", 900, 0, false,
       {.besides = 100, .more_than = 0, .may_wait = false, .search = false}, V::refuse(in_all)},
      {"full by its own connection alone", 900, 0, false, {.besides = 100, .more_than = 0, .own_elsewhere = 900},
       V::refuse(in_all)},
      {"no more room than it came short of", 500, 0, false, {.more_than = 500}, V::wait(until)},
      {"more room than it came short of", 500, 0, false, {.more_than = 499}, V::fit(500)},
      {"a count exactly at its own bound", 0, 0, false, {.count = 600}, V::fit(0)},
      {"a count past its own bound", 0, 0, false, {.count = 601}, V::refuse(own)},
      {"a count exactly at the bound in all", 500, 0, false, {.count = 500}, V::fit(0)},
      {"a count past the bound in all", 500, 0, false, {.count = 501}, V::wait(until)},
      {"a count exactly at the server's share", 100, 100, true, {.count = 400}, V::fit(0)},
      {"a count past the server's share", 100, 100, true, {.count = 401}, V::wait(until)},
      {"past the share, nothing else to wait for", 100, 100, true, {.count = 401, .own_elsewhere = 100},
       V::refuse(from_server)},
      {"another server's half does not count in its share", 500, 0, true, {.count = 500}, V::fit(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Budget b(1000, 300ms, 600);
    auto share = b.budget->share(kHostile);
    AnswerBudget::Charge others(b.budget);
    AnswerBudget::Charge of_server(b.budget, share);
    ASSERT_TRUE(others.add(c.others - c.of_server));
    ASSERT_TRUE(of_server.add(c.of_server));
    AnswerBudget::Answer answer(b.budget, c.in_share ? share : nullptr);
    const V got = answer.ask(c.ask);
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.verdict.kind));
    EXPECT_EQ(got.room, c.verdict.room);
    EXPECT_EQ(got.until, c.verdict.until);
    EXPECT_EQ(got.text, c.verdict.text);
  }
}

// An answer that waits is told so until the wait limit has passed, and is then refused; another
// answer is refused while the first holds the full bound's claim.
TEST(AnswerBudget, AWaitForRoomEndsAtTheWaitLimit) {
  using V = AnswerBudget::Verdict;
  Budget b(1000, 300ms, 600);
  AnswerBudget::Charge others(b.budget);
  ASSERT_TRUE(others.add(900));
  AnswerBudget::Answer first(b.budget);
  AnswerBudget::Answer second(b.budget);
  const AnswerBudget::Ask full{.count = 101};
  const auto until = b.now + 300ms;
  struct Step {
    std::chrono::milliseconds after;
    AnswerBudget::Answer* answer;
    V verdict;
  };
  for (const Step& step : std::vector<Step>{
           {0ms, &first, V::wait(until)},
           {0ms, &second, V::refuse(answers_in_all_text(1000))},
           {299ms, &first, V::wait(until)},
           {1ms, &first, V::refuse(answers_in_all_text(1000))},
       }) {
    b.now += step.after;
    const V got = step.answer->ask(full);
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(step.verdict.kind));
    EXPECT_EQ(got.until, step.verdict.until);
    EXPECT_EQ(got.text, step.verdict.text);
  }
  EXPECT_EQ(b.budget->held(), 900u);  // nothing of a short count is counted
}

// Room given back is counted, and wakes every watch alive (and no other).
TEST(AnswerBudget, RoomGivenBackWakesTheWatchesAlive) {
  Budget b(1000);
  int woken = 0;
  AnswerBudget::Charge c(b.budget);
  EXPECT_TRUE(c.add(10));
  const std::uint64_t seen = b.budget->room_given();
  {
    AnswerBudget::Watch watch = b.budget->watch_room([&] { ++woken; });
    AnswerBudget::Watch moved = std::move(watch);
    c.give_back();
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(b.budget->room_given(), seen + 1);
    c.give_back();  // nothing held: no room comes back
    EXPECT_EQ(woken, 1);
  }
  EXPECT_TRUE(c.add(10));
  c.give_back();
  EXPECT_EQ(woken, 1);  // the watch has ended
  EXPECT_EQ(b.budget->room_given(), seen + 2);
}

}  // namespace
}  // namespace dorvane::ldap
