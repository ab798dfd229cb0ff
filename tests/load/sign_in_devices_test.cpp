// Crowds whose every attempt comes from an address never used before, which nothing keyed on an
// address can tell from a newcomer: a browser that signed in before (its device cookie) still
// gets in at once, after a typo too; newcomers who retry after "busy" are served in turn; and a
// crowd that closes each connection right after sending leaves no work behind once it stops,
// while pages and the log-in form are answered throughout under a low descriptor limit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load/load_tools.hpp"

using namespace std::chrono_literals;
using dorvane::test::HttpAnswer;
using dorvane::test::RunningApp;

namespace {

const std::string kPassword = "correct-horse-1";

// The value of the answer's device cookie, or empty.
std::string device_of(const HttpAnswer& a) {
  for (const auto& c : a.headers_named("set-cookie"))
    if (c.rfind("device=", 0) == 0) return c.substr(7, c.find(';') - 7);
  return {};
}

dorvane::test::HttpRequest with_device(dorvane::test::HttpRequest r, const std::string& device) {
  r.headers.push_back({"Cookie", "device=" + device});
  return r;
}

// Address number n of the crowd: 127.0.x.y, never one the test uses otherwise.
std::string crowd_address(int n) { return "127.0." + std::to_string(20 + n / 250) + "." + std::to_string(1 + n % 250); }

// Attempts with wrong passwords at `per_second`, each from an address of its own, until stopped.
// Each waits for its answer, or, `close_at_once`, closes its connection right after sending.
class FreshAddressCrowd {
 public:
  FreshAddressCrowd(uint16_t port, int per_second, bool close_at_once) : port_(port) {
    const int senders = close_at_once ? 4 : 64;
    for (int i = 0; i < senders; ++i)
      threads_.emplace_back([this, i, senders, per_second, close_at_once] {
        auto start = load::Clock::now();
        for (int n = i; !stop_; n += senders) {
          std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * n / per_second));
          if (stop_) break;
          auto request = load::sign_in_request("admin", "guess", crowd_address(n % 60000));
          if (close_at_once) {
            dorvane::test::HttpConnection conn(port_, request.from);
            std::string body = request.body;
            conn.send_raw("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
          } else {
            (void)dorvane::test::http(port_, request);
          }
          ++sent_;
        }
      });
  }
  ~FreshAddressCrowd() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  int sent() const { return sent_.load(); }

 private:
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::vector<std::thread> threads_;
};

// The processor time the process has used, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) stime = std::stoll(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(SignInDevices, DuringAFreshAddressCrowdAKnownBrowserAndRetryingNewcomersGetIn) {
  RunningApp app;
  ASSERT_FALSE(app.sign_in().empty());
  uint16_t port = app.port();
  const auto right = load::sign_in_request("admin", kPassword, "127.0.0.9");
  std::string device = device_of(dorvane::test::http(port, right));
  ASSERT_FALSE(device.empty());
  // The baseline of a sign-in with the cookie, nothing else running.
  double idle_ms = load::slowest_of(3, [&] { (void)dorvane::test::http(port, with_device(right, device)); });
  double bound_ms = std::max(2000.0, 8 * idle_ms);

  FreshAddressCrowd crowd(port, 30, false);
  std::this_thread::sleep_for(3s);  // the crowd fills the queue of new addresses

  // Ten newcomers, each from an address of its own, retry every 2 s until they are in.
  std::vector<double> newcomer_s(10, -1);
  std::vector<std::thread> newcomers;
  auto newcomers_began = load::Clock::now();
  for (int i = 0; i < 10; ++i)
    newcomers.emplace_back([&, i] {
      auto request = load::sign_in_request("admin", kPassword, "127.0.9." + std::to_string(i + 1));
      while (load::Clock::now() - newcomers_began < 90s) {
        auto t = load::Clock::now();
        if (dorvane::test::http(port, request).status == 303) {
          newcomer_s[i] = load::ms_since(newcomers_began) / 1000.0;
          return;
        }
        std::this_thread::sleep_until(t + 2s);
      }
    });

  // Meanwhile the browser with its cookie signs in from addresses of its own, a typo first
  // every other time.
  int fast = 0;
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    auto from = "127.0.8." + std::to_string(i + 1);
    auto t = load::Clock::now();
    if (i % 2 == 1) {
      auto typo = dorvane::test::http(port, with_device(load::sign_in_request("admin", "correct-horse-l", from), device));
      EXPECT_EQ(typo.status, 200);
    }
    auto a = dorvane::test::http(port, with_device(load::sign_in_request("admin", kPassword, from), device));
    double took = load::ms_since(t);
    ms.push_back(took);
    if (a.status == 303 && took <= (i % 2 == 1 ? 2 : 1) * bound_ms) ++fast;
    if (auto next = device_of(a); !next.empty()) device = next;
    std::this_thread::sleep_for(500ms);
  }
  for (auto& t : newcomers) t.join();
  crowd.stop();

  std::sort(ms.begin(), ms.end());
  int newcomers_in = static_cast<int>(std::count_if(newcomer_s.begin(), newcomer_s.end(), [](double s) { return s >= 0 && s <= 60; }));
  std::cout << fast << " of 10 sign-ins with the device cookie within " << bound_ms << " ms (idle " << idle_ms
            << " ms, slowest " << ms.back() << " ms); newcomers in within 60 s: " << newcomers_in << " of 10 (slowest "
            << *std::max_element(newcomer_s.begin(), newcomer_s.end()) << " s); crowd sent " << crowd.sent() << "\n";
  EXPECT_EQ(fast, 10);
  EXPECT_EQ(newcomers_in, 10);
}

// One browser's valid device cookie sends 20 wrong passwords at once: it has one check at a
// time, with two waiting behind it, and the others are refused as busy, so it spends no more
// guesses than its failures leave; other browsers with their own cookies that sign in a moment
// later are checked at once.
TEST(SignInDevices, ABurstFromOneDeviceCookieHoldsBackNoOtherBrowser) {
  constexpr int kBurst = 20;
  constexpr int kOthers = 6;
  RunningApp app;
  ASSERT_FALSE(app.sign_in().empty());
  uint16_t port = app.port();
  std::vector<std::string> devices;
  for (int i = 0; i <= kOthers; ++i) {
    auto a = dorvane::test::http(port, load::sign_in_request("admin", kPassword, "127.0.6." + std::to_string(i + 1)));
    devices.push_back(device_of(a));
    ASSERT_FALSE(devices.back().empty());
  }
  double idle_ms = load::slowest_of(3, [&] {
    (void)dorvane::test::http(port, with_device(load::sign_in_request("admin", kPassword, "127.0.6.90"), devices[1]));
  });
  // Generous on a loaded machine (the others' own checks share two threads with the burst's
  // first), yet well below what twenty checks in a row would take.
  const double bound_ms = std::max(2000.0, 8 * idle_ms);

  std::atomic<int> refused{0}, checked{0}, other_status{0};
  std::vector<std::thread> burst;
  for (int i = 0; i < kBurst; ++i)
    burst.emplace_back([&, i] {
      auto r = with_device(load::sign_in_request("admin", "guess", "127.0.7." + std::to_string(i + 1)), devices[0]);
      auto a = dorvane::test::http(port, r);
      if (a.status == 503 && a.body.find("Sign-in is busy. Try again in a moment.") != std::string::npos) ++refused;
      else if (a.status == 200 || a.status == 429) ++checked;
      else ++other_status;
    });
  std::this_thread::sleep_for(100ms);
  std::vector<double> others_ms(kOthers, -1);
  std::vector<std::thread> others;
  for (int i = 0; i < kOthers; ++i)
    others.emplace_back([&, i] {
      auto t = load::Clock::now();
      auto r = with_device(load::sign_in_request("admin", kPassword, "127.0.5." + std::to_string(i + 1)), devices[i + 1]);
      if (dorvane::test::http(port, r).status == 303) others_ms[i] = load::ms_since(t);
    });
  for (auto& t : others) t.join();
  for (auto& t : burst) t.join();

  const int others_in = static_cast<int>(
      std::count_if(others_ms.begin(), others_ms.end(), [&](double ms) { return ms >= 0 && ms <= bound_ms; }));
  const int failures_logged = load::lines_with(app.stdout_text(), "Failed sign-in from 127.0.7.");
  std::cout << others_in << " of " << kOthers << " other browsers in within " << bound_ms << " ms (slowest "
            << *std::max_element(others_ms.begin(), others_ms.end()) << " ms); the burst: " << checked.load()
            << " checked, " << refused.load() << " refused as busy, " << failures_logged << " failures logged\n";
  EXPECT_EQ(others_in, kOthers);
  EXPECT_EQ(other_status.load(), 0);
  // One check under way and two waiting at most at any moment: a burst that arrives within a
  // check's time gets three checks, a slower arrival a few more, never all twenty.
  EXPECT_GE(refused.load(), kBurst / 2);
  EXPECT_EQ(checked.load() + refused.load(), kBurst);
  EXPECT_LE(failures_logged, checked.load());
}

TEST(SignInDevices, ACrowdThatClosesAtOnceLeavesNoWorkBehindAndPagesAreAnswered) {
  auto app = load::start_with_descriptor_limit(600);
  ASSERT_FALSE(app->sign_in().empty());
  std::string cookie = app->sign_in();
  uint16_t port = app->port();
  pid_t pid = load::pid_in_dir(app->dir());
  ASSERT_GT(pid, 0);
  double get_ms = load::slowest_of(3, [&] { (void)dorvane::test::http_get(port, "/login"); });
  double bound_ms = load::at_once_bound(get_ms);

  FreshAddressCrowd crowd(port, 100, true);
  int answered = 0, asked = 0;
  auto until = load::Clock::now() + 8s;
  while (load::Clock::now() < until) {
    auto t = load::Clock::now();
    ++asked;
    auto page = dorvane::test::http_get(port, asked % 2 ? "/login" : "/settings", cookie);
    if (page.status == 200 && load::ms_since(t) <= bound_ms) ++answered;
    std::this_thread::sleep_until(t + 250ms);
  }
  crowd.stop();
  auto stopped = load::Clock::now();
  // Idle: a second that uses almost no processor time, and no client connection left.
  bool idle = load::eventually(
      [&] {
        double before = cpu_seconds(pid);
        std::this_thread::sleep_for(500ms);
        return cpu_seconds(pid) - before < 0.1 && load::connected_sockets(pid) == 0;
      },
      10s);
  double idle_after_s = load::ms_since(stopped) / 1000.0;
  std::cout << "closed-at-once crowd of " << crowd.sent() << " attempts: " << answered << " of " << asked
            << " pages answered within " << bound_ms << " ms; idle " << idle_after_s << " s after it stopped\n";
  EXPECT_EQ(answered, asked);
  EXPECT_TRUE(idle);
  // Nothing like the crowd's share of checks was hashed: each check costs a good part of a
  // second of processor time, and the crowd asked for hundreds.
  EXPECT_LT(idle_after_s, 5.0);
}

}  // namespace
