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

// Registers the silent directory as a server; gives the path of its users page.
std::string register_silent(dorvane::test::RunningApp& app, const std::string& token, const FakeLdapServer& silent) {
  EXPECT_EQ(dorvane::test::http_post_form(
                app.port(), "/servers/new",
                dorvane::test::form_body({{"name", "silent"},
                                          {"ldap_url", "ldap://127.0.0.1:" + std::to_string(silent.port())},
                                          {"bind_dn", "CN=x"},
                                          {"bind_password", "x"},
                                          {"skip_tls", "on"}}),
                token)
                .status,
            303);
  return "/servers/" + *app.query("SELECT MAX(id) FROM servers")[0][0] + "/users";
}

TEST(SessionPages, ManyPagesOfASilentDirectoryLeaveRoomForOthers) {
  FakeLdapServer silent{FakeLdapServer::NeverAnswers{}};
  auto app = load::start_with_descriptor_limit(kLoweredLimit);
  ASSERT_TRUE(app->running());
  EXPECT_EQ(dorvane::web::connection_cap(kLoweredLimit), 20u);
  std::string token = app->sign_in();
  ASSERT_FALSE(token.empty());
  const std::string page = load::get_request(register_silent(*app, token, silent), token);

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
  int open_to_directory = silent.open_connections();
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
  // The pages let through are the session's share; the refused ones never reached the
  // directory. A page the cap closed to make room gave its place, and its directory
  // connection, to the next one.
  EXPECT_GE(directory_connections, static_cast<int>(kPagesPerSession));
  EXPECT_LE(open_to_directory, static_cast<int>(kPagesPerSession));
  EXPECT_TRUE(app->running());
}

// Administrators who ask for pages of a directory server that never answers and close each
// connection right after sending: each page gives back its place and its directory connection
// as soon as its client has gone, so another administrator's page is let through at once and
// the descriptors go back to what they were.
TEST(SessionPages, APageWhoseClientHasGoneGivesBackItsPlaceAndItsDirectoryConnection) {
  constexpr int kAdministrators = 4;
  FakeLdapServer silent{FakeLdapServer::NeverAnswers{}};
  auto app = load::start_with_descriptor_limit(kLoweredLimit);
  ASSERT_TRUE(app->running());
  const pid_t pid = load::pid_in_dir(app->dir());
  std::string token = app->sign_in();
  ASSERT_FALSE(token.empty());
  const std::string users = register_silent(*app, token, silent);
  std::vector<std::string> tokens;
  for (int i = 0; i < kAdministrators; ++i) {
    const std::string name = "admin" + std::to_string(i);
    ASSERT_EQ(dorvane::test::http_post_form(app->port(), "/settings/admins/new",
                                            dorvane::test::form_body({{"username", name},
                                                                      {"password", "correct-horse-1"},
                                                                      {"confirm_password", "correct-horse-1"}}),
                                            token)
                  .status,
              303);
    tokens.push_back(app->sign_in(name));
    ASSERT_FALSE(tokens.back().empty());
  }
  const auto baseline = load::fd_census(pid).sockets;

  // Each administrator asks for 8 pages (their share) and 4 more (waiting for a place), and
  // closes every connection right after sending, half of them with a reset.
  int asked = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kAdministrators; ++i)
      for (int p = 0; p < 12; ++p) {
        HttpConnection c(app->port(), "127.0.4." + std::to_string(1 + i));
        c.send_raw(load::get_request(users, tokens[i]));
        if (p % 2) load::reset_on_close(c.fd());
        ++asked;
      }
    std::this_thread::sleep_for(300ms);
  }
  // Pages that reached the directory and wait for its answer when their clients go (at this cap
  // of 20, 10 pages are let through in all).
  std::vector<std::unique_ptr<HttpConnection>> waiting;
  for (int i = 0; i < kAdministrators; ++i)
    for (int p = 0; p < 2; ++p) {
      waiting.push_back(std::make_unique<HttpConnection>(app->port(), "127.0.4." + std::to_string(1 + i)));
      ASSERT_TRUE(waiting.back()->send_raw(load::get_request(users, tokens[i])));
      if (p % 2) load::reset_on_close(waiting.back()->fd());
    }
  EXPECT_TRUE(load::eventually([&] { return silent.open_connections() == 2 * kAdministrators; }, 10s))
      << silent.open_connections();
  waiting.clear();
  // Every directory connection goes back within moments, and so do the descriptors.
  const bool closed = load::eventually([&] { return silent.open_connections() == 0; }, 2s);
  const bool back = load::eventually([&] { return load::fd_census(pid).sockets <= baseline; }, 2s);
  std::cout << asked << " pages asked and abandoned: " << silent.connections() << " directory connections opened, "
            << silent.open_connections() << " still open; " << load::fd_census(pid).sockets << " sockets (baseline "
            << baseline << ")\n";
  EXPECT_TRUE(closed);
  EXPECT_TRUE(back);

  // The places went back too: another administrator's page is let through at once and reaches
  // the directory (where it waits, as the directory never answers).
  const int before = silent.connections();
  HttpConnection c(app->port(), "127.0.4.100");
  ASSERT_TRUE(c.send_raw(load::get_request(users, token)));
  EXPECT_TRUE(load::eventually([&] { return silent.connections() == before + 1; }, 2s));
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
