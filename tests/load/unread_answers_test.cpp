// Clients that pipeline requests and never read the answers, twice as many as the connection
// cap allows: their connections wait on them without progress, so that each new client takes
// the place of one of them, and is answered at once, every time: within a bound that tells an
// answer from none on a busy machine (see load::at_once_bound).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include "load/load_tools.hpp"
#include "support/app_process.hpp"
#include "support/http_client.hpp"
#include "web/server.hpp"

using namespace std::chrono_literals;
using dorvane::test::HttpConnection;

namespace {

constexpr rlim_t kLoweredLimit = 140;  // a cap of 20 connections
constexpr int kStuckClients = 40;
constexpr int kPipelined = 2000;
constexpr int kOrdinaryRequests = 75;

// Sends what the socket takes without waiting; the rest is never sent.
void send_what_fits(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

TEST(UnreadAnswers, ANewClientIsAnsweredAtOnceEveryTime) {
  auto app = load::start_with_descriptor_limit(kLoweredLimit);
  ASSERT_TRUE(app->running());
  ASSERT_FALSE(app->sign_in().empty());
  pid_t pid = load::pid_in_dir(app->dir());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(dorvane::web::connection_cap(kLoweredLimit), 20u);
  const double baseline_ms = load::slowest_of(5, [&] { dorvane::test::http_get(app->port(), "/login"); });
  const double bound_ms = load::at_once_bound(baseline_ms);

  std::string requests;
  for (int i = 0; i < kPipelined; ++i) requests += load::get_request("/login", "");
  std::vector<std::unique_ptr<HttpConnection>> stuck;
  for (int i = 0; i < kStuckClients; ++i) {
    stuck.push_back(std::make_unique<HttpConnection>(app->port()));
    int small = 4096;
    ::setsockopt(stuck.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_what_fits(stuck.back()->fd(), requests);
  }
  // Each has its answers coming and not read, or has been closed to make room.
  for (auto& c : stuck) {
    pollfd p{c->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10'000), 1);
  }
  std::this_thread::sleep_for(1s);  // for the answers to fill what the sockets hold

  int answered = 0;
  double slowest = 0;
  for (int i = 0; i < kOrdinaryRequests; ++i) {
    auto t = load::Clock::now();
    auto a = dorvane::test::http_get(app->port(), "/login");
    double ms = load::ms_since(t);
    slowest = std::max(slowest, ms);
    if (a.status == 200 && a.body.find("<form") != std::string::npos && ms < bound_ms) ++answered;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(answered, kOrdinaryRequests) << "slowest " << slowest << " ms, bound " << bound_ms << " ms (baseline "
                                         << baseline_ms << " ms)";

  stuck.clear();
  EXPECT_TRUE(load::eventually([&] { return load::at_rest(pid); }, 10s))
      << load::connected_sockets(pid) << " connections left open";
  EXPECT_TRUE(app->running());
}

}  // namespace
