// The turns of the queue of new addresses: an address keeps the turn of its first attempt across
// its retries, until its check has been made or the turn is too old; the table is bounded.
#include <gtest/gtest.h>

#include "auth/sign_in_turns.hpp"

namespace dorvane::auth {
namespace {

using namespace std::chrono_literals;
using Clock = SignInTurns::Clock;

TEST(SignInTurns, ARetryKeepsTheTurnOfTheFirstAttempt) {
  SignInTurns turns;
  auto t0 = Clock::now();
  std::uint64_t first = turns.turn("10.0.0.1", t0);
  EXPECT_EQ(turns.turn("10.0.0.1", t0 + 2s), first);
  EXPECT_EQ(turns.turn("10.0.0.1", t0 + kTurnMemory - 1s), first);
  // Another address that comes later has a later turn.
  EXPECT_GT(turns.turn("10.0.0.2", t0 + 1s), first);
  // Once checked, the next attempt queues anew.
  turns.done("10.0.0.1");
  EXPECT_GT(turns.turn("10.0.0.1", t0 + 3s), first);
  // A turn older than the memory is forgotten.
  std::uint64_t later = turns.turn("10.0.0.3", t0);
  EXPECT_GT(turns.turn("10.0.0.3", t0 + kTurnMemory + 1s), later);
}

TEST(SignInTurns, AFullTableForgetsTheOldestTurnFirst) {
  SignInTurns turns(2);
  auto t0 = Clock::now();
  std::uint64_t a = turns.turn("a", t0);
  std::uint64_t b = turns.turn("b", t0 + 1s);
  turns.turn("c", t0 + 2s);
  EXPECT_EQ(turns.addresses(), 2u);
  EXPECT_EQ(turns.turn("b", t0 + 3s), b);
  EXPECT_NE(turns.turn("a", t0 + 4s), a);
}

}  // namespace
}  // namespace dorvane::auth
