// Clients that misbehave: connections dropped in the middle of a request, bodies sent in part,
// a body over the limit, and hundreds of idle keep-alive connections. After each, the next normal
// request is answered at once and no descriptor is left behind.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "load/load_tools.hpp"
#include "support/app_process.hpp"
#include "support/http_client.hpp"

using namespace std::chrono_literals;
using dorvane::test::HttpAnswer;
using dorvane::test::HttpConnection;
using dorvane::test::RunningApp;

namespace {

using load::reset_on_close;

std::string post_head(const std::string& path, size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<RunningApp>();
    cookie_ = app_->sign_in();
    ASSERT_FALSE(cookie_.empty());
    pid_ = load::pid_in_dir(app_->dir());
    ASSERT_GT(pid_, 0);
    expect_normal_requests_at_once();
    ASSERT_TRUE(load::eventually([&] { return load::at_rest(pid_); }, 10s));
    baseline_ = load::fd_census(pid_);
  }

  // A new client is served at once: the log-in page, and a signed-in page that reads the database.
  void expect_normal_requests_at_once() {
    auto t = load::Clock::now();
    auto login = dorvane::test::http_get(app_->port(), "/login");
    double login_ms = load::ms_since(t);
    EXPECT_EQ(login.status, 200);
    EXPECT_NE(login.body.find("<form"), std::string::npos);
    EXPECT_LT(login_ms, load::kAtOnceMs);
    t = load::Clock::now();
    auto dashboard = dorvane::test::http_get(app_->port(), "/", cookie_);
    double dashboard_ms = load::ms_since(t);
    EXPECT_EQ(dashboard.status, 200);
    EXPECT_LT(dashboard_ms, load::kAtOnceMs);
  }

  void expect_nothing_left_open() {
    EXPECT_TRUE(load::eventually([&] { return load::at_rest(pid_); }, 10s))
        << load::connected_sockets(pid_) << " connections left open";
    auto now = load::fd_census(pid_);
    EXPECT_EQ(now.sockets, baseline_.sockets);
    EXPECT_EQ(now.other, baseline_.other);
    EXPECT_LE(now.database, 30);
    EXPECT_TRUE(app_->running());
  }

  std::unique_ptr<RunningApp> app_;
  std::string cookie_;
  pid_t pid_ = -1;
  load::FdCensus baseline_;
};

TEST_F(HostileClients, ThousandConnectionsDroppedMidRequest) {
  const std::string get_login = load::get_request("/login", "");
  const std::string get_dashboard = load::get_request("/", cookie_);
  struct Way {
    std::string bytes;  // what is sent before the connection is dropped
    bool reset;         // dropped with a reset rather than a close
  };
  const std::vector<Way> ways = {
      {"", false},                                                         // nothing at all
      {"GET /lo", false},                                                  // in the request line
      {"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/", false},  // in the head
      {"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/", true},
      {post_head("/login", 64) + "username=ad", false},                    // in the body
      {post_head("/login", 64) + "username=ad", true},
      {get_login, false},                                                  // before the answer
      {get_login, true},
      {get_dashboard, true},                                               // during a database read
      {get_login + get_login, false},                                      // pipelined
  };
  // 100 of each kind, a batch of 100 open at a time.
  int opened = 0;
  for (const auto& way : ways) {
    std::vector<std::unique_ptr<HttpConnection>> conns;
    for (int i = 0; i < 100; ++i) {
      conns.push_back(std::make_unique<HttpConnection>(app_->port()));
      ASSERT_GE(conns.back()->fd(), 0) << "connection " << opened << " was refused";
      ++opened;
      if (!way.bytes.empty()) conns.back()->send_raw(way.bytes);
      if (way.reset) reset_on_close(conns.back()->fd());
    }
    conns.clear();
  }
  EXPECT_EQ(opened, 1000);
  // The requests that arrived whole still run to their end (nothing cancels a handler whose
  // client left); a new client meanwhile is served, at worst after that queue.
  auto during = dorvane::test::http_get(app_->port(), "/login");
  EXPECT_EQ(during.status, 200);
  // Once the dropped connections are gone, nothing of them slows the next client.
  expect_nothing_left_open();
  expect_normal_requests_at_once();
}

TEST_F(HostileClients, HalfSentBodiesNeitherBlockOthersNorStayOpenOnceBrokenOff) {
  // 50 clients announce 1,000 bytes of form and send half, then wait.
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < 50; ++i) {
    conns.push_back(std::make_unique<HttpConnection>(app_->port()));
    ASSERT_TRUE(conns.back()->send_raw(post_head("/login", 1000) + "username=" + std::string(491, 'a')));
  }
  expect_normal_requests_at_once();

  // Half of them end their side: the body is broken off, which is answered 400.
  for (int i = 0; i < 25; ++i) {
    ::shutdown(conns[i]->fd(), SHUT_WR);
    HttpAnswer a = conns[i]->read_answer();
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body.rfind("Failed to buffer the request body: ", 0), 0u) << a.body;
    EXPECT_TRUE(conns[i]->wait_closed());
  }
  // The others vanish, with a close or a reset.
  for (int i = 25; i < 50; ++i)
    if (i % 2) reset_on_close(conns[i]->fd());
  conns.clear();
  expect_normal_requests_at_once();
  expect_nothing_left_open();
}

TEST_F(HostileClients, BodyOfThreeMebibytesIsRefusedWithoutReadingIt) {
  const size_t three_mib = 3 * 1024 * 1024;
  const std::string chunk(64 * 1024, 'a');
  {
    // A declared length over the limit is refused as soon as the head is in, and the connection
    // closes: the body is never read.
    HttpConnection c(app_->port());
    ASSERT_TRUE(c.send_raw(post_head("/login", three_mib)));
    HttpAnswer a = c.read_answer();
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body.rfind("Failed to buffer the request body: ", 0), 0u) << a.body;
    EXPECT_TRUE(c.wait_closed());
  }
  {
    // The same with the whole body sent regardless; sending fails once the server has closed.
    HttpConnection c(app_->port());
    bool sent = c.send_raw(post_head("/login", three_mib));
    for (size_t n = 0; sent && n < three_mib; n += chunk.size()) sent = c.send_raw(chunk);
  }
  {
    // Without a length (chunked), the limit is met while reading: 413 once the log-in form's
    // 16 KiB are in.
    HttpConnection c(app_->port());
    bool sent = c.send_raw(
        "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    for (size_t n = 0; sent && n < three_mib; n += chunk.size()) sent = c.send_raw(size_line + chunk + "\r\n");
    if (sent) sent = c.send_raw("0\r\n\r\n");
    HttpAnswer a = c.read_answer();
    // The answer may be lost to a reset when the server closes with part of the body unread.
    if (!a.closed) {
      EXPECT_EQ(a.status, 413);
    }
  }
  expect_normal_requests_at_once();
  expect_nothing_left_open();
}

TEST_F(HostileClients, FiveHundredIdleKeepAliveConnectionsDoNotDelayANewClient) {
  // 500 clients that asked for a page and keep their connections open, and 100 that never said
  // anything; opened from 10 threads.
  std::vector<std::unique_ptr<HttpConnection>> idle(500), silent(100);
  std::atomic<int> answered{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < 10; ++t) {
    openers.emplace_back([&, t] {
      for (int i = t; i < 500; i += 10) {
        idle[i] = std::make_unique<HttpConnection>(app_->port());
        if (idle[i]->send_raw(load::get_request("/login", "")) && idle[i]->read_answer().status == 200) ++answered;
      }
      for (int i = t; i < 100; i += 10) silent[i] = std::make_unique<HttpConnection>(app_->port());
    });
  }
  for (auto& t : openers) t.join();
  ASSERT_EQ(answered.load(), 500);
  // Generous, yet short of the idle deadline: on a busy machine the server may still be taking
  // the last of them in. The silent ones stay with the system, which hands a connection over
  // only once its first bytes come (within kDeferAccept): the server holds the 500 alone.
  EXPECT_TRUE(load::eventually([&] { return load::connected_sockets(pid_) == 500; }, 20s))
      << "the server holds " << load::connected_sockets(pid_) << " connections, not 500";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(load::connected_sockets(pid_), 500);

  expect_normal_requests_at_once();
  // An idle connection is still served when it speaks again.
  ASSERT_TRUE(idle[0]->send_raw(load::get_request("/login", "")));
  EXPECT_EQ(idle[0]->read_answer().status, 200);

  idle.clear();
  silent.clear();
  expect_normal_requests_at_once();
  expect_nothing_left_open();
}

}  // namespace
