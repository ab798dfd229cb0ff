// A flood of wrong-password sign-ins for an existing name: the password work is bounded (a full
// queue refuses, it does not queue, and an address that keeps failing is refused unchecked),
// the users page of the test DC stays quick meanwhile, and an
// unknown name answers as slowly as a known one (the answer time tells nothing about which names
// exist).
#include <gtest/gtest.h>

#include <iostream>

#include "load/load_tools.hpp"
#include "support/directory_app.hpp"
#include "support/testdc.hpp"

using namespace std::chrono_literals;
using dorvane::test::DirectoryApp;
using dorvane::test::RunningApp;

namespace {

constexpr int kFloodClients = 64;
constexpr auto kFloodFor = 10s;
// The page's time under the flood is processor share: 64 client threads in a tight loop and the
// refusals they get, in a sanitizer build on a machine shared with the rest of the test run. It
// is several times the idle time (which is only about 40 ms), so the bound is the one an
// administrator cares about, not a ratio: the page still comes within a second.
constexpr double kQuickUnderFloodMs = 1000.0;
constexpr const char* kInvalid = "Invalid username or password";
constexpr const char* kUnavailable = "Sign-in failed because of a server error. Please try again.";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double users_page_ms(DirectoryApp& app, int times) {
  std::vector<double> ms;
  for (int i = 0; i < times; ++i) {
    auto t = load::Clock::now();
    auto a = app.get(app.base() + "/users");
    ms.push_back(load::ms_since(t));
    EXPECT_EQ(a.status, 200);
  }
  return median(ms);
}

// Wrong-password sign-ins from the address `from`: at most 5, so that none of them is made to
// wait after the failures before it.
double sign_in_ms(uint16_t port, const std::string& user, int times, const std::string& from) {
  std::vector<double> ms;
  for (int i = 0; i < times; ++i) {
    auto t = load::Clock::now();
    auto a = dorvane::test::http(port, load::sign_in_request(user, "wrong-password", from));
    ms.push_back(load::ms_since(t));
    EXPECT_NE(a.body.find(kInvalid), std::string::npos);
  }
  return median(ms);
}

TEST(SignInFlood, TheUsersPageStaysQuickAndUnknownNamesTakeAsLong) {
  DORVANE_REQUIRE_TESTDC(dc);
  DirectoryApp app(std::make_unique<RunningApp>(), dc, dc.ldaps_url);
  uint16_t port = app.app().port();
  users_page_ms(app, 2);  // warm: the trust roots, the statements
  double idle_ms = users_page_ms(app, 7);

  // Unknown and known names, while nothing else runs: about the same time.
  double known_ms = sign_in_ms(port, "admin", 5, "127.0.7.1");
  double unknown_ms = sign_in_ms(port, "nobody-by-that-name", 5, "127.0.7.2");
  EXPECT_GT(unknown_ms, known_ms * 0.5) << unknown_ms << " ms against " << known_ms << " ms";
  EXPECT_LT(unknown_ms, known_ms * 2.0) << unknown_ms << " ms against " << known_ms << " ms";

  auto started = load::Clock::now();
  load::SignInFlood flood(port, load::sign_in_request("admin", "guess"), kFloodClients);
  std::this_thread::sleep_for(1s);  // let the flood fill the password queue
  double flooded_ms = users_page_ms(app, 7);
  while (load::Clock::now() - started < kFloodFor) std::this_thread::sleep_for(100ms);
  flood.stop();

  std::cout << "users page: " << idle_ms << " ms idle, " << flooded_ms << " ms under the flood (ratio "
            << flooded_ms / idle_ms << "); sign-in " << known_ms << " ms for a known name, " << unknown_ms
            << " ms for an unknown one; " << flood.invalid() << " refused as invalid, " << flood.unavailable()
            << " as unavailable, " << flood.waiting() << " made to wait, " << flood.busy() << " as busy\n";
  EXPECT_LT(flooded_ms, kQuickUnderFloodMs) << flooded_ms << " ms under the flood, " << idle_ms << " ms idle";
  EXPECT_EQ(flood.other(), 0);
  EXPECT_GT(flood.invalid(), 0);
  EXPECT_GT(flood.unavailable(), 0);  // past its share: refused at once, not queued
  EXPECT_GT(flood.waiting(), 0);      // and once it had failed a few times, refused unchecked
  // Each failed sign-in left its line.
  EXPECT_NE(app.app().stdout_text().find("Failed sign-in from 127.0.0.1 for user 'admin'"), std::string::npos);
  // Once the flood is over, sign-in works at once again (from an address that has not failed:
  // the flooding one waits out its last failures).
  auto ok = dorvane::test::http(port, load::sign_in_request("admin", "correct-horse-1", "127.0.7.3"));
  EXPECT_EQ(ok.status, 303);
}

}  // namespace
