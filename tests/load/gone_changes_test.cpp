// One administrator posts user creates and hangs up a moment after each, while the directory
// holds its answers to writes: each change that runs on after its client has gone keeps its page
// place until it ends, and its dead client socket is closed at once. So the directory
// connections stay within the administrator's places, the descriptors stay put, every other
// client is answered, and each change that reached the directory still gets its audit row.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "auth/session_pages.hpp"
#include "ldap/messages.hpp"
#include "load/load_tools.hpp"
#include "support/directory_page_test.hpp"

using namespace std::chrono_literals;

namespace {

using namespace dorvane::test::directory_pages;
using dorvane::test::HttpConnection;

constexpr rlim_t kLoweredLimit = 140;  // a cap of 20 connections, 10 pages in all
constexpr int kPosts = 30;
constexpr auto kHangUpAfter = 300ms;
constexpr int kOthers = 20;
constexpr double kAnswerWithinMs = 1000;
// The longest the directory holds a write's answer (the test lets them go before).
constexpr auto kLongestHold = 30s;

// A directory that answers everything at once but for adds, which it holds until let go.
struct HoldingDirectory {
  std::atomic<bool> let_go{false};
  std::atomic<int> adds{0};
  FakeLdapServer server{dc_of(kBase, [this](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kAddRequest) {
      ++adds;
      const auto until = std::chrono::steady_clock::now() + kLongestHold;
      while (!let_go && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    }
    s.answer(req);
  })};
};

TEST(GoneChanges, AChangeWhoseClientHasGoneKeepsItsPlaceAndItsDeadSocketIsClosed) {
  HoldingDirectory dc;
  DirectoryApp app(load::start_with_descriptor_limit(kLoweredLimit), scripted_dc(), dc.server.url(), false);
  ASSERT_TRUE(app.app().running());
  const pid_t pid = load::pid_in_dir(app.app().dir());
  const int baseline = load::fd_census(pid).sockets;
  const std::string create = app.base() + "/users/new";

  // Every other client, meanwhile: a fresh GET /login from an address of its own.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, asked{0};
  std::thread others([&] {
    for (int i = 0; i < kOthers && !stop; ++i) {
      auto t = load::Clock::now();
      HttpConnection c(app.app().port(), "127.0.5.2");
      dorvane::test::HttpAnswer a;
      if (c.send_raw(load::get_request("/login", ""))) a = c.read_answer();
      ++asked;
      if (a.status == 200 && load::ms_since(t) < kAnswerWithinMs) ++answered;
      std::this_thread::sleep_for(150ms);
    }
  });

  int most_to_dc = 0, most_sockets = 0;
  for (int i = 0; i < kPosts; ++i) {
    HttpConnection c(app.app().port(), "127.0.5.1");
    ASSERT_TRUE(c.send_raw(load::user_create_request(create, app.cookie(), "gone" + std::to_string(i))));
    std::this_thread::sleep_for(kHangUpAfter);
    if (i % 2) load::reset_on_close(c.fd());
    most_to_dc = std::max(most_to_dc, dc.server.open_connections());
    most_sockets = std::max(most_sockets, load::fd_census(pid).sockets);
  }
  std::this_thread::sleep_for(300ms);
  // The changes under way hold their places and their directory connections, and nothing else:
  // their clients' sockets are closed already.
  const int held = dc.server.open_connections();
  const int sockets = load::fd_census(pid).sockets;
  others.join();
  std::cout << kPosts << " creates posted and hung up on: at most " << most_to_dc << " directory connections at once ("
            << held << " at the end), at most " << most_sockets << " sockets (baseline " << baseline << ", "
            << sockets << " at the end); " << answered << " of " << asked << " GET /login answered within "
            << kAnswerWithinMs << " ms; " << dc.adds << " adds reached the directory\n";
  EXPECT_LE(most_to_dc, static_cast<int>(dorvane::auth::kPagesPerAdministrator));
  EXPECT_EQ(held, static_cast<int>(dorvane::auth::kPagesPerAdministrator));
  // The held changes' directory connections, and a client or two on their way.
  EXPECT_LE(sockets, baseline + held + 2);
  EXPECT_EQ(answered.load(), asked.load());

  // Let the writes go: every change that reached the directory ends and writes its audit row,
  // and the places and the connections go back.
  const int adds = dc.adds;
  dc.let_go = true;
  EXPECT_TRUE(load::eventually([&] { return dc.server.open_connections() == 0; }, 10s));
  EXPECT_TRUE(load::eventually(
      [&] {
        auto rows = app.app().query("SELECT COUNT(*) FROM audit_log WHERE action = 'user.create'");
        return !rows.empty() && rows[0][0] && std::stoi(*rows[0][0]) >= adds;
      },
      10s));
  EXPECT_TRUE(load::eventually([&] { return load::fd_census(pid).sockets <= baseline; }, 5s));
  // A page asked for now gets a place at once.
  auto a = app.get(app.base() + "/users");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(app.app().running());
}

}  // namespace
