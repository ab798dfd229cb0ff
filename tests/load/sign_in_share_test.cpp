// One client address that floods the sign-in with wrong passwords holds only its own share of
// the password work: an administrator signing in from another address gets in meanwhile, and
// the flood's refusals make a few counted log lines instead of one line each.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "load/load_tools.hpp"

using namespace std::chrono_literals;
using dorvane::test::RunningApp;

namespace {

constexpr int kFloodClients = 24;
constexpr int kSignIns = 20;
constexpr int kSignInsThatMustSucceed = 19;
// Long enough for the flood's refusals to get a counted line after the first one.
constexpr auto kFloodAtLeast = 8s;

TEST(SignInShare, AFloodFromOneAddressLeavesAnotherAddressSigningIn) {
  RunningApp app;
  ASSERT_FALSE(app.sign_in().empty());
  uint16_t port = app.port();

  auto started = load::Clock::now();
  load::SignInFlood flood(port, load::sign_in_request("admin", "guess", "127.0.0.1"), kFloodClients);
  std::this_thread::sleep_for(1s);  // the flood holds its share by now

  const auto right = load::sign_in_request("admin", "correct-horse-1", "127.0.0.3");
  int signed_in = 0;
  std::vector<double> ms;
  for (int i = 0; i < kSignIns; ++i) {
    auto t = load::Clock::now();
    auto a = dorvane::test::http(port, right);
    ms.push_back(load::ms_since(t));
    if (a.status == 303 && a.header("set-cookie")) ++signed_in;
  }
  while (load::Clock::now() - started < kFloodAtLeast) std::this_thread::sleep_for(100ms);
  flood.stop();
  double flood_s = load::ms_since(started) / 1000.0;

  std::string log = app.stdout_text();
  int refused_lines = load::lines_with(log, "Sign-in refused from 127.0.0.1");
  int failed_lines = load::lines_with(log, "Failed sign-in from 127.0.0.1");
  std::sort(ms.begin(), ms.end());
  std::cout << signed_in << " of " << kSignIns << " sign-ins from 127.0.0.3 under the flood (median " << ms[ms.size() / 2]
            << " ms, slowest " << ms.back() << " ms); flood of " << kFloodClients << " clients for " << flood_s << " s: "
            << flood.invalid() << " refused as invalid, " << flood.unavailable() << " as unavailable; " << refused_lines
            << " refusal lines, " << failed_lines << " failed sign-in lines\n";

  EXPECT_GE(signed_in, kSignInsThatMustSucceed);
  EXPECT_EQ(flood.other(), 0);
  EXPECT_GT(flood.invalid(), 0);      // the flood's share of checks ran
  EXPECT_GT(flood.unavailable(), 0);  // and past it, the flood was refused at once
  // The refusals: a first line, then at most one per period, with its count.
  EXPECT_GE(refused_lines, 1);
  EXPECT_LE(refused_lines, static_cast<int>(flood_s / 5.0) + 2);
  // The flood's first refusals are past its share; once it has failed a few times it is made
  // to wait, and the counted lines that follow give that reason.
  EXPECT_NE(log.find("Sign-in refused from 127.0.0.1: too many sign-ins at once from this address\n"), std::string::npos)
      << log.substr(0, 4000);
  EXPECT_NE(log.find(" times in the last "), std::string::npos) << log.substr(0, 4000);
  EXPECT_GT(flood.waiting(), 0);
  EXPECT_EQ(log.find("Sign-in refused from 127.0.0.3"), std::string::npos);
  // The wrong passwords that were checked each left their line, as before.
  EXPECT_EQ(failed_lines, flood.invalid());
}

}  // namespace
