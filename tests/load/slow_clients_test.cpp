// Clients that never finish: 1,500 connections dribbling a request head, one byte every two
// seconds, against a process allowed 1,024 descriptors, and keep-alive connections that stay
// silent after their answer. The cap keeps accepting alive and a normal client is served
// throughout; the head deadline cuts the dribblers off, and the silent ones make room at the cap
// before any dribbler that keeps sending, or reach the idle deadline.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include "load/load_tools.hpp"
#include "support/app_process.hpp"
#include "support/http_client.hpp"
#include "web/connection_limit.hpp"
#include "web/server.hpp"

using namespace std::chrono_literals;
using dorvane::test::HttpConnection;
using dorvane::test::RunningApp;

namespace {

constexpr int kSlowClients = 1500;
constexpr int kIdleClients = 20;
constexpr rlim_t kLoweredLimit = 1024;
constexpr auto kDribbleEvery = 2s;
// Both deadlines are 30 s; everything must be over well within this.
constexpr auto kRunFor = 45s;

// Open: the server has neither closed nor reset it.
bool still_open(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

struct Tracked {
  std::unique_ptr<HttpConnection> conn;
  load::Clock::time_point since;  // its first byte, or the end of its answer
  std::optional<double> closed_after_s;
};

TEST(SlowClients, AreCutOffByTheDeadlinesWhileANormalClientIsServed) {
  auto app = load::start_with_descriptor_limit(kLoweredLimit);
  ASSERT_TRUE(app->running());
  ASSERT_FALSE(app->sign_in().empty());  // so that /login shows its form
  pid_t pid = load::pid_in_dir(app->dir());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(dorvane::web::connection_cap(kLoweredLimit), 462u);
  // "At once" on this machine, as now before the load (see load::at_once_bound).
  const double baseline_ms = load::slowest_of(5, [&] { dorvane::test::http_get(app->port(), "/login"); });
  const double bound_ms = load::at_once_bound(baseline_ms);

  // A normal client asks for the log-in page every 200 ms for the whole run.
  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, failed{0};
  std::atomic<int> slowest_ms{0};
  std::thread normal([&] {
    for (int i = 0; i < 1000 && !stop; ++i) {
      auto t = load::Clock::now();
      auto a = dorvane::test::http_get(app->port(), "/login");
      int ms = static_cast<int>(load::ms_since(t));
      if (a.status == 200 && ms < bound_ms)
        ++served;
      else
        ++failed;
      if (ms > slowest_ms) slowest_ms = ms;
      std::this_thread::sleep_for(200ms);
    }
  });

  // They arrive in batches of 100, a tenth of a second apart.
  std::vector<Tracked> slow(kSlowClients);
  for (int i = 0; i < kSlowClients; ++i) {
    Tracked& s = slow[i];
    s.conn = std::make_unique<HttpConnection>(app->port());
    ASSERT_GE(s.conn->fd(), 0);
    s.conn->send_raw("GET /login HTTP/1.1\r\nX-Slow: ");
    s.since = load::Clock::now();
    if (i % 100 == 99) std::this_thread::sleep_for(100ms);
  }
  // On a busy machine the server may still be accepting the last of them: the silent
  // keep-alive connections come once it has, so that dribblers taken in later do not push them
  // out before they have gone without progress for a while.
  EXPECT_TRUE(load::eventually([&] { return load::nothing_to_accept(pid); }, 30s));
  std::vector<Tracked> idle(kIdleClients);
  for (auto& s : idle) {
    s.conn = std::make_unique<HttpConnection>(app->port());
    ASSERT_TRUE(s.conn->send_raw(load::get_request("/login", "")));
    EXPECT_EQ(s.conn->read_answer().status, 200);
    s.since = load::Clock::now();
  }

  auto note_closed = [](Tracked& s) {
    if (!s.closed_after_s && !still_open(s.conn->fd()))
      s.closed_after_s = std::chrono::duration<double>(load::Clock::now() - s.since).count();
  };
  int rounds = static_cast<int>(kRunFor / kDribbleEvery);
  for (int r = 0; r < rounds; ++r) {
    for (auto& s : slow) {
      note_closed(s);
      if (!s.closed_after_s) s.conn->send_raw("a");
    }
    for (auto& s : idle) note_closed(s);
    std::this_thread::sleep_for(kDribbleEvery);
  }
  stop = true;
  normal.join();

  // The normal client was served at once throughout.
  EXPECT_EQ(failed.load(), 0) << "slowest answer " << slowest_ms << " ms, bound " << bound_ms << " ms (baseline "
                              << baseline_ms << " ms)";
  EXPECT_GT(served.load(), 100);
  // Every dribbler is gone: those past the cap at once, the others by the head deadline, that
  // is not before it (with a dribble's slack) and not long after.
  int by_deadline = 0;
  for (auto& s : slow) {
    ASSERT_TRUE(s.closed_after_s) << "a slow client is still connected after " << kRunFor.count() << " s";
    if (*s.closed_after_s > 20) {
      ++by_deadline;
      EXPECT_GE(*s.closed_after_s, 28);
      EXPECT_LE(*s.closed_after_s, 40);
    }
  }
  EXPECT_GT(by_deadline, 100);  // the cap kept several hundred until their deadline
  // The silent keep-alive connections: at the cap they make room for the normal client's new
  // connections before any dribbler that keeps sending, since they are the ones that have
  // waited longest without progress (while every connection has moved within the recent time,
  // that is still the order); the idle deadline cuts off any left.
  for (auto& s : idle) {
    ASSERT_TRUE(s.closed_after_s);
    EXPECT_LE(*s.closed_after_s, 40);
  }
  EXPECT_TRUE(load::eventually([&] { return load::connected_sockets(pid) == 0; }, 10s));
  EXPECT_EQ(dorvane::test::http_get(app->port(), "/login").status, 200);
}

}  // namespace
