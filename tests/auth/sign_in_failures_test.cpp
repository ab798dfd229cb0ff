// Failed sign-ins per address: the wait that follows them, what forgets them, and the bound on
// the table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/sign_in_failures.hpp"

namespace dorvane::auth {
namespace {

using namespace std::chrono_literals;
using Clock = SignInFailures::Clock;

TEST(SignInFailures, TheWaitStartsAtTheFifthFailureAndDoublesUpToAMinute) {
  struct Case {
    std::uint32_t failures;
    std::chrono::seconds wait;
  };
  const std::vector<Case> cases = {{0, 0s},  {1, 0s},  {4, 0s},  {5, 1s},   {6, 2s},          {7, 4s},
                                   {10, 32s}, {11, 60s}, {12, 60s}, {64, 60s}, {UINT32_MAX, 60s}};
  for (const auto& c : cases) EXPECT_EQ(wait_after(c.failures), c.wait) << c.failures << " failures";
}

// Each step: an event of the address at a time, and what a check then says.
struct Step {
  enum Kind { Fail, Succeed, Check } kind;
  Clock::duration at;
  Clock::duration wait = 0s;  // for Check: the wait left
  bool recent = false;        // for Check: a failure is remembered
};

void run_steps(SignInFailures& table, const std::string& address, Clock::time_point t0, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (s.kind == Step::Fail) {
      table.failed(address, t0 + s.at);
    } else if (s.kind == Step::Succeed) {
      table.succeeded(address);
    } else {
      auto v = table.check(address, t0 + s.at);
      EXPECT_EQ(v.wait, s.wait);
      EXPECT_EQ(v.recent_failure, s.recent);
    }
  }
}

TEST(SignInFailures, AnAddressWaitsFromItsLastFailureAndASuccessOrFifteenQuietMinutesForgetIt) {
  SignInFailures table;
  auto t0 = Clock::now();
  run_steps(table, "10.0.0.1", t0,
            {
                {Step::Check, 0s, 0s, false},
                {Step::Fail, 0s},
                {Step::Check, 1ms, 0s, true},  // one failure: no wait, but no longer first in line
                {Step::Fail, 1s},
                {Step::Fail, 2s},
                {Step::Fail, 3s},
                {Step::Check, 3s, 0s, true},
                // Four failures: that check holds the wait of a 5th one while it runs, so the
                // address's other connections wait instead of being checked beside it.
                {Step::Check, 3s + 1ms, 999ms, true},
                {Step::Fail, 4s},  // the 5th: one second from it
                {Step::Check, 4s, 1s, true},
                {Step::Check, 4s + 400ms, 600ms, true},
                {Step::Check, 5s, 0s, true},
                {Step::Fail, 5s},  // the 6th: two seconds
                {Step::Check, 6s, 1s, true},
                {Step::Check, 7s, 0s, true},
                {Step::Check, 7s, 4s, true},  // held by the check before
                {Step::Succeed, 7s},
                {Step::Check, 7s, 0s, false},  // a success forgets them all
                {Step::Fail, 8s},
                {Step::Check, 8s, 0s, true},
            });
  EXPECT_EQ(table.failures("10.0.0.1", t0 + 8s), 1u);

  // Eleven failures: the longest wait, until 15 minutes without a failure forget them.
  SignInFailures other;
  for (int i = 0; i < 11; ++i) other.failed("10.0.0.2", t0 + std::chrono::seconds(i * 61));
  auto last = t0 + 610s;
  EXPECT_EQ(other.check("10.0.0.2", last + 1s).wait, 59s);
  EXPECT_EQ(other.failures("10.0.0.2", last + 15min - 1ms), 11u);
  auto later = other.check("10.0.0.2", last + 15min);
  EXPECT_EQ(later.wait, 0s);
  EXPECT_FALSE(later.recent_failure);
  EXPECT_EQ(other.addresses(), 0u);
  // Failing again after that starts from one.
  other.failed("10.0.0.2", last + 16min);
  EXPECT_EQ(other.failures("10.0.0.2", last + 16min), 1u);
}

TEST(SignInFailures, EachAddressHasItsOwnCount) {
  SignInFailures table;
  auto t0 = Clock::now();
  for (int i = 0; i < 5; ++i) table.failed("10.0.0.1", t0);
  EXPECT_EQ(table.check("10.0.0.1", t0).wait, 1s);
  auto other = table.check("10.0.0.3", t0);
  EXPECT_EQ(other.wait, 0s);
  EXPECT_FALSE(other.recent_failure);
  table.succeeded("10.0.0.3");  // a success elsewhere changes nothing here
  EXPECT_EQ(table.failures("10.0.0.1", t0), 5u);
}

// A full table forgets the address whose last failure is the oldest, and never refuses one.
TEST(SignInFailures, AFullTableForgetsTheOldestFailureFirst) {
  SignInFailures table(3);
  auto t0 = Clock::now();
  for (int i = 0; i < 5; ++i) table.failed("10.0.0.1", t0 + std::chrono::milliseconds(i));
  table.failed("10.0.0.2", t0 + 10ms);
  table.failed("10.0.0.3", t0 + 20ms);
  table.failed("10.0.0.1", t0 + 30ms);  // 10.0.0.1 failed last now: .2 is the oldest
  table.failed("10.0.0.4", t0 + 40ms);
  EXPECT_EQ(table.addresses(), 3u);
  EXPECT_EQ(table.failures("10.0.0.2", t0 + 40ms), 0u);
  EXPECT_EQ(table.failures("10.0.0.1", t0 + 40ms), 6u);
  EXPECT_EQ(table.failures("10.0.0.3", t0 + 40ms), 1u);
  EXPECT_EQ(table.failures("10.0.0.4", t0 + 40ms), 1u);

  // A flood of addresses: the table stays at its bound, each new address is counted, and the
  // newest are the ones kept.
  SignInFailures big(kMaxFailingAddresses);
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    std::string address = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    big.failed(address, t0 + std::chrono::microseconds(i));
  }
  EXPECT_EQ(big.addresses(), kMaxFailingAddresses);
  auto end = t0 + std::chrono::microseconds(n);
  EXPECT_EQ(big.failures("10.3.13.63", end), 1u);  // the last one (199999)
  EXPECT_EQ(big.failures("10.0.0.0", end), 0u);    // the first one, forgotten
}

}  // namespace
}  // namespace dorvane::auth
