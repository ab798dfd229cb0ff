// One signed-in client that asks for many pages of a directory server that never answers holds
// at most its administrator's share of busy connections: past eight pages under way the others
// wait under their connection's queued mark (so the cap may close them) or are refused, so that
// at a low connection cap a new client from another address is still answered at once, every
// time.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "load/load_tools.hpp"
#include "support/directory_app.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/testdc.hpp"
#include "web/server.hpp"

using namespace std::chrono_literals;
using dorvane::test::FakeLdapServer;
using dorvane::test::HttpConnection;

namespace {

constexpr rlim_t kLoweredLimit = 140;  // a cap of 20 connections
constexpr int kPages = 60;
constexpr int kOrdinaryRequests = 20;
constexpr double kAnswerWithinMs = 1000;
constexpr std::size_t kPagesPerSession = 8;
// How long a page client waits before it asks again, once refused or cut off.
constexpr auto kRetryAfter = 250ms;

TEST(SessionPages, ManyPagesOfASilentDirectoryLeaveRoomForOthers) {
  FakeLdapServer silent{FakeLdapServer::NeverAnswers{}};
  auto app = load::start_with_descriptor_limit(kLoweredLimit);
  ASSERT_TRUE(app->running());
  EXPECT_EQ(dorvane::web::connection_cap(kLoweredLimit), 20u);
  std::string token = app->sign_in();
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(dorvane::test::http_post_form(
                app->port(), "/servers/new",
                dorvane::test::form_body({{"name", "silent"},
                                          {"ldap_url", "ldap://127.0.0.1:" + std::to_string(silent.port())},
                                          {"bind_dn", "CN=x"},
                                          {"bind_password", "x"},
                                          {"skip_tls", "on"}}),
                token)
                .status,
            303);
  const std::string page = load::get_request("/servers/" + *app->query("SELECT MAX(id) FROM servers")[0][0] + "/users",
                                             token);

  // Each page client keeps one page of the silent directory asked for: it asks, waits for the
  // answer (which for a page let through comes only at the directory's deadline, after this
  // test), and asks again a moment after a refusal or a close.
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, cut{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kPages; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        HttpConnection c(app->port(), "127.0.0.1");
        bool open = c.send_raw(page);
        while (open && !stop) {
          pollfd p{c.fd(), POLLIN, 0};
          if (::poll(&p, 1, 100) == 0) continue;
          auto a = c.read_answer();
          if (a.status == 503 && a.body.find("Too many pages under way for this administrator") != std::string::npos) {
            ++refused;
            std::this_thread::sleep_for(kRetryAfter);
            open = c.send_raw(page);
          } else {
            ++cut;
            open = false;
          }
        }
        if (!stop) std::this_thread::sleep_for(kRetryAfter);
      }
    });
  }
  ASSERT_TRUE(load::eventually([&] { return silent.connections() >= static_cast<int>(kPagesPerSession); }, 10s));
  std::this_thread::sleep_for(1s);  // the refused pages are asked for again by now

  int answered = 0;
  double slowest = 0;
  for (int i = 0; i < kOrdinaryRequests; ++i) {
    auto t = load::Clock::now();
    HttpConnection c(app->port(), "127.0.0.2");
    dorvane::test::HttpAnswer a;
    if (c.send_raw(load::get_request("/login", ""))) a = c.read_answer();
    double ms = load::ms_since(t);
    slowest = std::max(slowest, ms);
    if (a.status == 200 && a.body.find("<form") != std::string::npos && ms < kAnswerWithinMs) ++answered;
    std::this_thread::sleep_for(50ms);
  }
  int directory_connections = silent.connections();
  stop = true;
  for (auto& t : clients) t.join();

  std::cout << answered << " of " << kOrdinaryRequests << " GET /login from 127.0.0.2 within " << kAnswerWithinMs
            << " ms (slowest " << slowest << " ms) beside " << kPages << " page clients of one session: " << refused
            << " pages refused, " << cut << " connections cut, " << directory_connections
            << " connections to the directory\n";
  EXPECT_EQ(answered, kOrdinaryRequests) << "slowest " << slowest << " ms";
  // The pages past the administrator's share waited, and at this low cap their connections
  // were closed to make room (or, past 32 waiting, they were refused).
  EXPECT_GT(refused.load() + cut.load(), 0);
  // The pages let through are the session's share; the refused ones never reached the directory.
  EXPECT_EQ(directory_connections, static_cast<int>(kPagesPerSession));
  EXPECT_TRUE(app->running());
}

// One browser opens twelve tabs of a DC's pages at once: eight are under way, the other four
// wait for their places, and all twelve are answered, none refused.
TEST(SessionPages, TwelveTabsAtOnceAreAllAnswered) {
  const dorvane::test::TestDc* dc = dorvane::test::testdc();
  if (dc == nullptr) GTEST_SKIP() << "TESTDC_* not set";
  dorvane::test::DirectoryApp app(std::make_unique<dorvane::test::RunningApp>(), *dc, dc->ldaps_url);
  const char* pages[] = {"/users", "/groups", "/computers", "/ous"};
  std::vector<std::thread> tabs;
  std::atomic<int> whole{0};
  std::mutex mu;
  std::vector<std::string> seen;
  for (int i = 0; i < 12; ++i)
    tabs.emplace_back([&, i] {
      auto a = app.get(app.base() + pages[i % 4]);
      const bool ok = a.status == 200 && !load::alert_text(a.body);
      if (ok) ++whole;
      std::lock_guard lk(mu);
      seen.push_back(std::to_string(a.status) + (ok ? "" : " " + a.body.substr(0, 200)));
    });
  for (auto& t : tabs) t.join();
  std::cout << whole.load() << " of 12 tabs answered whole\n";
  EXPECT_EQ(whole.load(), 12) << ::testing::PrintToString(seen);
}

}  // namespace
