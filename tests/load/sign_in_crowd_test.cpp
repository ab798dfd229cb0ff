// Wrong passwords from a crowd of addresses at once, each within its share of sign-ins: an
// administrator signing in again from an address that signed in before has its checks taken
// ahead of the crowd's, from the crowd's very first attempts on (when they look like anyone's
// first sign-in) to when its addresses have failed and wait; and one signing in for the first
// time from a new address is taken ahead of the crowd's first attempts that came before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "load/load_tools.hpp"

using namespace std::chrono_literals;
using dorvane::test::RunningApp;

namespace {

constexpr int kAddresses = 40;
constexpr int kClientsPerAddress = 3;
constexpr auto kFloodFor = 15s;
constexpr int kSignIns = 20;
constexpr int kSignInsThatMustSucceed = 19;
const std::string kAdminAddress = "127.0.0.9";

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(SignInCrowd, ManyFailingAddressesLeaveKnownAndNewAddressesSigningIn) {
  RunningApp app;
  ASSERT_FALSE(app.sign_in().empty());
  uint16_t port = app.port();
  const auto right = load::sign_in_request("admin", "correct-horse-1", kAdminAddress);

  // The baseline: sign-ins from the administrator's address on this machine, in this build,
  // with nothing else running. They also make the address one that has signed in.
  std::vector<double> idle;
  for (int i = 0; i < 3; ++i) {
    auto t = load::Clock::now();
    EXPECT_EQ(dorvane::test::http(port, right).status, 303);
    idle.push_back(load::ms_since(t));
  }
  std::sort(idle.begin(), idle.end());
  // Behind the checks under way and then its own, on a server busy answering the crowd: a few
  // times the idle time, and the 2 s an administrator would accept on a quiet machine. A check
  // queued behind the crowd's would be refused busy or wait several seconds.
  double bound_ms = std::max(2000.0, 8 * idle[1]);

  auto started = load::Clock::now();
  std::vector<std::unique_ptr<load::SignInFlood>> floods;
  for (int a = 1; a <= kAddresses; ++a)
    floods.push_back(std::make_unique<load::SignInFlood>(
        port, load::sign_in_request("admin", "guess", "127.0.1." + std::to_string(a)), kClientsPerAddress));
  std::this_thread::sleep_for(500ms);  // the crowd's first attempts fill the queues by now

  // Every other sign-in comes from an address that has never signed in nor failed.
  int signed_in = 0;
  std::vector<double> ms;
  const auto spacing = (kFloodFor - 1s) / kSignIns;
  for (int i = 0; i < kSignIns; ++i) {
    auto t = load::Clock::now();
    auto a = dorvane::test::http(
        port, i % 2 == 0 ? right : load::sign_in_request("admin", "correct-horse-1", "127.0.3." + std::to_string(i)));
    double took = load::ms_since(t);
    ms.push_back(took);
    if (a.status == 303 && a.header("set-cookie") && took <= bound_ms) ++signed_in;
    std::this_thread::sleep_until(t + spacing);
  }
  while (load::Clock::now() - started < kFloodFor) std::this_thread::sleep_for(100ms);
  for (auto& f : floods) f->stop_soon();
  for (auto& f : floods) f->stop();

  int invalid = 0, waiting = 0, busy = 0, unavailable = 0, other = 0;
  for (auto& f : floods) {
    invalid += f->invalid();
    waiting += f->waiting();
    busy += f->busy();
    unavailable += f->unavailable();
    other += f->other();
  }
  std::string log = app.stdout_text();
  std::sort(ms.begin(), ms.end());
  std::cout << signed_in << " of " << kSignIns << " sign-ins from " << kAdminAddress << " and new addresses within "
            << bound_ms
            << " ms (idle " << idle[1] << " ms; median " << ms[ms.size() / 2] << " ms, slowest " << ms.back()
            << " ms); flood of " << kAddresses << " addresses: " << invalid << " checked and refused, " << waiting
            << " made to wait, " << busy << " busy, " << unavailable << " past their share\n";

  EXPECT_GE(signed_in, kSignInsThatMustSucceed);
  EXPECT_EQ(other, 0);
  EXPECT_GT(invalid, 0);
  // The crowd filled its queues (how soon its addresses fail often enough to wait depends on
  // how fast this machine checks passwords).
  EXPECT_GT(busy, 0);
  // Every password checked and found wrong kept its line.
  EXPECT_EQ(count_of(log, "Failed sign-in from 127.0.1."), invalid);
  EXPECT_EQ(log.find("Sign-in refused from " + kAdminAddress), std::string::npos);
}

}  // namespace
