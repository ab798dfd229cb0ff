// A churn of connections that never send a byte, opened as fast as 16 threads can from 128
// source addresses, against a process allowed 1,024 descriptors (a connection cap of 462): the
// churn makes room among itself. Beside it, a client from another address whose head comes in
// two pieces 150 ms apart is answered every time, and two clients that read a 9 MB users page
// (of a scripted directory) at 256 KiB/s each get the whole of it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <deque>

#include "directory/ad_constants.hpp"
#include "load/load_tools.hpp"
#include "support/directory_app.hpp"
#include "support/directory_page_test.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/scripted_directory.hpp"
#include "web/server.hpp"

using namespace std::chrono_literals;
using dorvane::test::DirectoryApp;
using dorvane::test::FakeLdapServer;
using dorvane::test::HttpConnection;

namespace {

using namespace dorvane::test::fake_ldap;

constexpr rlim_t kLoweredLimit = 1024;
constexpr int kChurnThreads = 16;
constexpr int kChurnAddresses = 128;  // 127.0.2.1 and on
// What each churn thread holds at most: in all well past the cap and the listener's queue of
// 4,096 connections not yet accepted (within what this process may open).
constexpr std::size_t kHeldPerThread = 400;
// About 1.1 KB of HTML a user (each row's dialogs are made in the browser from the row, its
// buttons draw their own icons): a page of over 9 MB, which a reader at kReadRate takes more than
// half a minute to read.
constexpr int kUsers = 8200;
constexpr std::size_t kLeastPageBytes = 9'000'000;
constexpr std::size_t kReadRate = 256 * 1024;  // bytes a second
constexpr int kReaders = 2;
constexpr int kTwoPieceHeads = 10;
constexpr auto kPieceGap = 150ms;
// A head that is answered is answered in well under a second on an idle machine; this bound
// only tells "answered" from "cut off or never answered" on a busy one.
constexpr double kAnsweredWithinMs = 20'000;

const std::string kBase = dorvane::test::example_dc::kBase;

// A directory whose users search gives kUsers users; everything else succeeds empty.
dorvane::test::FakeScript many_users() {
  const std::string users_filter = dorvane::test::ber_filter(dorvane::directory::kUserAccountsFilter);
  return dorvane::test::dc_of(kBase, [users_filter](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest && req.filter == users_filter) {
      for (int i = 0; i < kUsers; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "user%05d", i);
        s.entry(req.id, "CN=" + std::string(name) + ",CN=Users," + kBase,
                {{"sAMAccountName", {name}},
                 {"givenName", {"Given"}},
                 {"sn", {"Surname"}},
                 {"displayName", {std::string("Given Surname ") + name}},
                 {"mail", {std::string(name) + "@example.test"}},
                 {"userAccountControl", {"512"}}});
      }
    }
    s.answer(req);
  });
}

// A socket bound to the loopback address `from`, its port chosen at connect time.
int bound_socket(const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool connect_to(int fd, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Open: the server has neither closed nor reset it.
bool still_open(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Threads that open connections as fast as they can, each from the next of the churn's
// addresses, and never send a byte. A connection is held until the server closes it: beyond
// the server's cap, the listener's queue of connections not yet accepted holds thousands more,
// and so does the churn (up to `held` a thread).
class Churn {
 public:
  Churn(uint16_t port, std::size_t held) : begin_(load::Clock::now()) {
    for (int t = 0; t < kChurnThreads; ++t)
      threads_.emplace_back([this, port, t, held] {
        std::deque<int> open;
        for (int i = t; !stop_; i += kChurnThreads) {
          while (!open.empty() && (open.size() >= held || !still_open(open.front()))) {
            ::close(open.front());
            open.pop_front();
          }
          int fd = bound_socket("127.0.2." + std::to_string(1 + i % kChurnAddresses));
          if (fd < 0 || !connect_to(fd, port)) {
            if (fd >= 0) ::close(fd);
            ++failed_;
            std::this_thread::sleep_for(1ms);
            continue;
          }
          ++opened_;
          open.push_back(fd);
        }
        for (int fd : open) ::close(fd);
      });
  }
  ~Churn() { stop(); }

  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  int opened() const { return opened_.load(); }
  int failed() const { return failed_.load(); }
  double seconds() const { return load::ms_since(begin_) / 1000; }

 private:
  load::Clock::time_point begin_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0}, failed_{0};
  std::vector<std::thread> threads_;
};

// The body of a chunked answer, once its last chunk has come; none before.
std::optional<std::string> dechunk(const std::string& body) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) return std::nullopt;
    std::size_t n = std::strtoul(body.substr(at, line_end - at).c_str(), nullptr, 16);
    if (n == 0) return body.compare(line_end, 4, "\r\n\r\n") == 0 ? std::optional(out) : std::nullopt;
    if (body.size() < line_end + 2 + n + 2) return std::nullopt;
    out.append(body, line_end + 2, n);
    at = line_end + 2 + n + 2;
  }
}

struct SlowRead {
  std::size_t bytes = 0;  // all that came, head and chunk framing included
  int rows = 0;
  bool whole = false;  // the answer's last chunk came and the page ends as a page does
  double seconds = 0;
};

// Asks for `path` from `from` and reads the answer at kReadRate, through a small receive
// buffer, so that the server has to wait on this client for most of the answer.
SlowRead read_slowly(uint16_t port, const std::string& from, const std::string& path, const std::string& cookie) {
  SlowRead r;
  auto begin = load::Clock::now();
  int fd = bound_socket(from);
  if (fd < 0) return r;
  int small = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  if (!connect_to(fd, port)) {
    ::close(fd);
    return r;
  }
  std::string request = load::get_request(path, cookie);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return r;
  }
  std::string got;
  char buf[16 * 1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) break;  // a server that stops sending for a minute has cut it
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.size() >= 5 && got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0) {
      std::size_t head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        if (auto body = dechunk(got.substr(head_end + 4))) {
          r.rows = load::user_rows(*body);
          r.whole = body->find("</html>") != std::string::npos;
          break;
        }
      }
    }
    // Keep to the rate: no more than kReadRate bytes for each second since the start.
    auto due = begin + std::chrono::duration_cast<load::Clock::duration>(
                           std::chrono::duration<double>(static_cast<double>(got.size()) / kReadRate));
    std::this_thread::sleep_until(due);
  }
  ::close(fd);
  r.bytes = got.size();
  r.seconds = load::ms_since(begin) / 1000;
  return r;
}

// Connections, one per address from 127.0.4.1 on, each sending a byte of a head every `every`;
// one that is closed connects again at its next turn.
class Tricklers {
 public:
  Tricklers(uint16_t port, int count, std::chrono::milliseconds every)
      : thread_([this, port, count, every] { run(port, count, every); }) {}
  ~Tricklers() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int closes() const { return closes_.load(); }

 private:
  void run(uint16_t port, int count, std::chrono::milliseconds every) {
    const std::string head = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
    std::vector<std::unique_ptr<HttpConnection>> conns(count);
    std::vector<std::size_t> sent(count, 0);
    auto from = [](int i) { return "127.0." + std::to_string(4 + i / 250) + "." + std::to_string(1 + i % 250); };
    while (!stop_) {
      const auto round = load::Clock::now();
      for (int i = 0; i < count && !stop_; ++i) {
        if (conns[i]) {
          char c;
          ssize_t n = ::recv(conns[i]->fd(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            conns[i].reset();
            ++closes_;
          }
        }
        if (!conns[i]) {
          conns[i] = std::make_unique<HttpConnection>(port, from(i));
          sent[i] = 0;
        }
        if (sent[i] < head.size() - 4 && conns[i]->send_raw(head.substr(sent[i], 1))) ++sent[i];
      }
      std::this_thread::sleep_until(round + every);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> closes_{0};
  std::thread thread_;
};

TEST(ConnectionChurn, SilentConnectionsMakeRoomAmongThemselves) {
  FakeLdapServer directory(many_users());
  DirectoryApp app(load::start_with_descriptor_limit(kLoweredLimit), dorvane::test::directory_pages::scripted_dc(),
                   directory.url(), false);
  ASSERT_TRUE(app.app().running());
  ASSERT_EQ(dorvane::web::connection_cap(kLoweredLimit), 462u);
  const pid_t pid = load::pid_in_dir(app.app().dir());
  ASSERT_GT(pid, 0);
  const uint16_t port = app.app().port();
  const std::string users = app.base() + "/users";

  // The page as a client that reads at once gets it.
  auto page = app.get(users);
  ASSERT_EQ(page.status, 200);
  ASSERT_FALSE(load::alert_text(page.body)) << *load::alert_text(page.body);
  ASSERT_EQ(load::user_rows(page.body), kUsers);
  ASSERT_GE(page.body.size(), kLeastPageBytes);

  // The churn's descriptors are this process's: as many as its hard limit allows.
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  rlimit raised = ours;
  raised.rlim_cur = std::min<rlim_t>(ours.rlim_max, kChurnThreads * kHeldPerThread + 2000);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  const std::size_t held = std::min<std::size_t>(kHeldPerThread, (raised.rlim_cur - 1000) / kChurnThreads);
  ASSERT_GE(held * kChurnThreads, 1000u) << "too few descriptors for a churn past the cap";

  Churn churn(port, held);
  // The churn fills the cap within moments.
  EXPECT_TRUE(load::eventually([&] { return load::fd_census(pid).sockets >= 400; }, 20s))
      << load::fd_census(pid).sockets << " sockets open, " << load::connected_sockets(pid) << " connected";

  std::vector<SlowRead> reads(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] { reads[i] = read_slowly(port, "127.0.3." + std::to_string(10 + i), users, app.cookie()); });

  int answered = 0;
  double slowest = 0;
  for (int i = 0; i < kTwoPieceHeads; ++i) {
    auto t = load::Clock::now();
    HttpConnection conn(port, "127.0.3.1");
    bool sent = conn.send_raw("GET /login HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(kPieceGap);
    sent = sent && conn.send_raw("st: 127.0.0.1\r\n\r\n");
    auto a = conn.read_answer();
    double ms = load::ms_since(t);
    slowest = std::max(slowest, ms);
    if (sent && a.status == 200 && a.body.find("<form") != std::string::npos && ms < kAnsweredWithinMs) ++answered;
    std::this_thread::sleep_for(1s);
  }
  for (auto& t : readers) t.join();
  const int opened = churn.opened();
  const double churn_s = churn.seconds();
  churn.stop();
  ::setrlimit(RLIMIT_NOFILE, &ours);

  std::printf("churn: %d connections in %.1f s (%.0f a second), %d connects failed\n", opened, churn_s,
              opened / churn_s, churn.failed());
  std::printf("two-piece heads: %d of %d answered, slowest %.0f ms\n", answered, kTwoPieceHeads, slowest);
  EXPECT_EQ(answered, kTwoPieceHeads) << "slowest " << slowest << " ms";
  EXPECT_GT(opened, 10'000) << "the churn did not churn";
  for (const auto& r : reads) {
    std::printf("slow read: %zu bytes in %.1f s, %d rows, %s\n", r.bytes, r.seconds, r.rows,
                r.whole ? "whole" : "cut off");
    EXPECT_TRUE(r.whole) << "cut off after " << r.bytes << " bytes";
    EXPECT_EQ(r.rows, kUsers);
    EXPECT_GE(r.bytes, kLeastPageBytes);
  }

  // The system holds a connection that has sent nothing until its first bytes, or its close,
  // come, for up to kDeferAccept; the last of the churn's may reach the listener only then.
  EXPECT_TRUE(load::eventually([&] { return load::at_rest(pid); }, 30s + dorvane::web::kDeferAccept))
      << load::connected_sockets(pid) << " connections left open";
  EXPECT_EQ(dorvane::test::http_get(port, "/login").status, 200);
  EXPECT_TRUE(app.app().running());
}

// 470 connections, one per address, each sending a byte of its head every 4 s, against a cap of
// 462: they always have recent progress, as a large page read slowly has, and every address has
// one connection. Readers of the 9 MB page at 256 KiB/s make progress only as their send queues
// drain (a write of theirs waits about once a megabyte); they count as moving when that queue
// shrinks, and an answer to a signed-in request is the last of those that move to be closed, so
// the tricklers make room among themselves: every slow read completes, every head in two pieces
// and every fresh GET /login is answered.
TEST(ConnectionChurn, TricklersMakeRoomAmongThemselvesBesideSlowReaders) {
  constexpr int kTricklers = 470;
  constexpr int kSlowReaders = 10;
  constexpr int kHeads = 35;
  constexpr auto kTrickleEvery = 4s;
  FakeLdapServer directory(many_users());
  DirectoryApp app(load::start_with_descriptor_limit(kLoweredLimit), dorvane::test::directory_pages::scripted_dc(),
                   directory.url(), false);
  ASSERT_TRUE(app.app().running());
  const uint16_t port = app.app().port();
  const std::string users = app.base() + "/users";
  ASSERT_EQ(load::user_rows(app.get(users).body), kUsers);

  // The tricklers, from 127.0.4.1 on, one each; one that is closed connects again.
  Tricklers tricklers(port, kTricklers, kTrickleEvery);
  std::this_thread::sleep_for(6s);  // the tricklers hold the cap

  // Each reader's page holds its administrator's place for as long as it is read: more readers
  // than one administrator's places are spread over two.
  const auto cookies = load::sessions_for(app.app(), app.cookie(), kSlowReaders);
  std::vector<SlowRead> reads(kSlowReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kSlowReaders; ++i)
    readers.emplace_back([&, i] {
      // A connection closed before its request reached the server (while it had sent nothing,
      // the first the cap closes) is asked again, as a browser does.
      for (int attempt = 0; attempt < 3 && reads[i].bytes == 0; ++attempt)
        reads[i] = read_slowly(port, "127.0.3." + std::to_string(20 + i), users, cookies[i % cookies.size()]);
    });

  int heads = 0, logins = 0;
  for (int i = 0; i < kHeads; ++i) {
    {
      HttpConnection conn(port, "127.0.3.1");
      bool ok = conn.send_raw("GET /login HTTP/1.1\r\nHo");
      std::this_thread::sleep_for(kPieceGap);
      ok = ok && conn.send_raw("st: 127.0.0.1\r\n\r\n");
      auto a = conn.read_answer();
      if (ok && a.status == 200 && a.body.find("<form") != std::string::npos) ++heads;
    }
    {
      HttpConnection conn(port, "127.0.3.2");
      auto a = conn.send_raw(load::get_request("/login", "")) ? conn.read_answer() : dorvane::test::HttpAnswer{};
      if (a.status == 200 && a.body.find("<form") != std::string::npos) ++logins;
    }
    std::this_thread::sleep_for(800ms);
  }
  for (auto& t : readers) t.join();
  tricklers.stop();

  int whole = 0;
  for (const auto& r : reads) {
    std::printf("slow read: %zu bytes in %.1f s, %d rows, %s\n", r.bytes, r.seconds, r.rows,
                r.whole ? "whole" : "cut off");
    if (r.whole && r.rows == kUsers) ++whole;
  }
  std::printf("beside %d tricklers (%d of their connections closed): %d of %d slow reads whole, %d of %d two-piece "
              "heads, %d of %d fresh GET /login\n",
              kTricklers, tricklers.closes(), whole, kSlowReaders, heads, kHeads, logins, kHeads);
  EXPECT_EQ(whole, kSlowReaders);
  EXPECT_EQ(heads, kHeads);
  EXPECT_EQ(logins, kHeads);
  EXPECT_TRUE(app.app().running());
}

// The same crowd of tricklers holds the cap while administrators sign in: from an address that
// signed in before, with a device cookie, and from addresses never seen. A sign-in waiting for
// its password check has its request whole, and the cap closes the tricklers, which never give
// one, first: every sign-in is answered, and within moments.
TEST(ConnectionChurn, TricklersLeaveEverySignInItsPlace) {
  constexpr int kTricklers = 470;
  constexpr int kEach = 8;
  auto app = load::start_with_descriptor_limit(kLoweredLimit);
  ASSERT_TRUE(app->running());
  ASSERT_FALSE(app->sign_in().empty());
  const uint16_t port = app->port();
  auto signed_in = [&](const dorvane::test::HttpRequest& r) { return dorvane::test::http(port, r).status == 303; };
  // An address that signed in before, and a browser's device cookie.
  ASSERT_TRUE(signed_in(load::sign_in_request("admin", "correct-horse-1", "127.0.3.40")));
  auto first = dorvane::test::http(port, load::sign_in_request("admin", "correct-horse-1", "127.0.3.41"));
  std::string device;
  for (const auto& c : first.headers_named("set-cookie"))
    if (c.rfind("device=", 0) == 0) device = c.substr(7, c.find(';') - 7);
  ASSERT_FALSE(device.empty());

  Tricklers tricklers(port, kTricklers, 4s);
  std::this_thread::sleep_for(6s);  // the tricklers hold the cap

  int known = 0, with_device = 0, newcomers = 0;
  double slowest = 0;
  auto timed = [&](const dorvane::test::HttpRequest& r) {
    auto t = load::Clock::now();
    bool ok = signed_in(r);
    slowest = std::max(slowest, load::ms_since(t));
    return ok;
  };
  for (int i = 0; i < kEach; ++i) {
    known += timed(load::sign_in_request("admin", "correct-horse-1", "127.0.3.40"));
    auto r = load::sign_in_request("admin", "correct-horse-1", "127.0.3." + std::to_string(50 + i));
    r.headers.push_back({"Cookie", "device=" + device});
    with_device += timed(r);
    newcomers += timed(load::sign_in_request("admin", "correct-horse-1", "127.0.3." + std::to_string(70 + i)));
    std::this_thread::sleep_for(500ms);
  }
  tricklers.stop();
  std::printf("beside %d tricklers (%d of their connections closed): signed in from a known address %d of %d, "
              "with a device cookie %d of %d, newcomers %d of %d; slowest %.0f ms\n",
              kTricklers, tricklers.closes(), known, kEach, with_device, kEach, newcomers, kEach, slowest);
  EXPECT_EQ(known, kEach);
  EXPECT_EQ(with_device, kEach);
  EXPECT_EQ(newcomers, kEach);
  EXPECT_GT(tricklers.closes(), 0);
  EXPECT_TRUE(app->running());
}

}  // namespace
