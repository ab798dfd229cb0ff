// Addresses that signed in recently: what makes them known, what forgets them, and the bound
// on the table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/sign_in_successes.hpp"

namespace dorvane::auth {
namespace {

using namespace std::chrono_literals;
using Clock = SignInSuccesses::Clock;

TEST(SignInSuccesses, ASuccessIsKnownForADayOrUntilTheAddressFails) {
  struct Step {
    enum Kind { Succeed, Fail, Known } kind;
    Clock::duration at;
    bool known = false;  // for Known: what the table says
  };
  const std::vector<Step> steps = {
      {Step::Known, 0s, false},
      {Step::Fail, 0s},  // a failure of an address the table does not hold changes nothing
      {Step::Known, 0s, false},
      {Step::Succeed, 1s},
      {Step::Known, 1s, true},
      {Step::Known, 1s + 24h - 1ms, true},
      {Step::Known, 1s + 24h, false},  // a day without a success forgets it
      {Step::Succeed, 25h},
      {Step::Succeed, 26h},  // a new success counts the day from itself
      {Step::Known, 25h + 24h, true},
      {Step::Fail, 25h + 24h},
      {Step::Known, 25h + 24h, false},  // one failure forgets it at once
      {Step::Succeed, 50h},
      {Step::Known, 50h, true},
  };
  SignInSuccesses table;
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (s.kind == Step::Succeed) {
      table.succeeded("10.0.0.1", t0 + s.at);
    } else if (s.kind == Step::Fail) {
      table.failed("10.0.0.1");
    } else {
      EXPECT_EQ(table.known("10.0.0.1", t0 + s.at), s.known);
    }
  }
  // Each address has its own entry.
  EXPECT_FALSE(table.known("10.0.0.2", t0 + 50h));
  table.failed("10.0.0.2");
  EXPECT_TRUE(table.known("10.0.0.1", t0 + 50h));
  EXPECT_EQ(table.addresses(), 1u);
}

// A full table forgets the address whose last success is the oldest, and never refuses one;
// successes too old to count make room before that.
TEST(SignInSuccesses, AFullTableForgetsTheOldestSuccessFirst) {
  SignInSuccesses table(3);
  auto t0 = Clock::now();
  table.succeeded("10.0.0.1", t0);
  table.succeeded("10.0.0.2", t0 + 10ms);
  table.succeeded("10.0.0.3", t0 + 20ms);
  table.succeeded("10.0.0.1", t0 + 30ms);  // 10.0.0.1 succeeded last now: .2 is the oldest
  table.succeeded("10.0.0.4", t0 + 40ms);
  EXPECT_EQ(table.addresses(), 3u);
  auto now = t0 + 40ms;
  EXPECT_FALSE(table.known("10.0.0.2", now));
  for (const char* a : {"10.0.0.1", "10.0.0.3", "10.0.0.4"}) EXPECT_TRUE(table.known(a, now)) << a;

  // A day later, a new success drops those that are too old as it passes.
  table.succeeded("10.0.0.4", t0 + 24h + 30ms);
  table.succeeded("10.0.0.5", t0 + 24h + 30ms);
  EXPECT_EQ(table.addresses(), 2u);

  // A flood of addresses: the table stays at its bound and the newest are the ones kept.
  SignInSuccesses big;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    std::string address = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    big.succeeded(address, t0 + std::chrono::microseconds(i));
  }
  EXPECT_EQ(big.addresses(), kMaxSucceedingAddresses);
  auto end = t0 + std::chrono::microseconds(n);
  EXPECT_TRUE(big.known("10.3.13.63", end));   // the last one (199999)
  EXPECT_FALSE(big.known("10.0.0.0", end));    // the first one, forgotten
}

}  // namespace
}  // namespace dorvane::auth
