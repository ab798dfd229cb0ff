// The server against clients that misbehave, over real sockets on loopback: heads it refuses,
// bodies it reads only where a form is taken (and drops elsewhere), the budget of the bodies
// under way, the overall deadline of an answer, and the connection cap against clients that
// never read their answers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include "support/http_client.hpp"
#include "support/served_router.hpp"
#include "support/test_guard.hpp"
#include "runtime/request_cancel.hpp"
#include "web/connection_link.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

namespace asio = boost::asio;
using namespace dorvane::web;
using namespace std::chrono_literals;
using dorvane::test::HttpAnswer;
using dorvane::test::HttpConnection;
using dorvane::test::ServedRouter;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

const FormSpec kLoginForm{{{"username", FieldKind::Text}, {"password", FieldKind::Text}}};
const std::string kForm = "application/x-www-form-urlencoded";
constexpr std::size_t kBig = 8 * 1024 * 1024;

asio::awaitable<Response> echo(RequestContext& ctx) {
  std::string out = ctx.request.method + " " + ctx.request.path;
  for (const auto& [k, v] : ctx.form.all()) out += " f:" + k + "=" + v.substr(0, 16);
  co_return Response::html(out);
}

asio::awaitable<Response> big(RequestContext&) { co_return Response::text(200, std::string(kBig, 'b')); }

// A page made as it goes out, in pieces.
class Filler final : public BodyStream {
 public:
  bool next(std::string& out, std::size_t piece) override {
    std::size_t n = std::min(piece, kBig - made_);
    out.append(n, 's');
    made_ += n;
    return true;
  }
  bool done() const override { return made_ == kBig; }

 private:
  std::size_t made_ = 0;
};
asio::awaitable<Response> streamed(RequestContext&) { co_return Response::html(std::make_shared<Filler>()); }

std::shared_ptr<Router> test_router() {
  auto router = std::make_shared<Router>();
  router->set_guard(dorvane::web::testing::cookie_guard());
  router->add(Access::Public, Method::Get, "/login", echo);
  router->add(Access::Public, Method::Post, "/login", echo, {kLoginForm, {}});
  router->add(Access::Public, Method::Get, "/big", big);
  router->add(Access::Public, Method::Get, "/streamed", streamed);
  router->add(Access::Protected, Method::Get, "/audit", echo);
  router->add(Access::Protected, Method::Post, "/servers/new", echo, {kLoginForm, {}});
  router->add(Access::Protected, Method::Post, "/servers/:id/delete", echo);
  return router;
}

ServerLimits defaults() {
  ServerLimits l;
  l.max_connections = 1000;
  return l;
}

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + kForm + "\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string kGetLogin = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// ---- heads ---------------------------------------------------------------------------------

TEST(Server, RefusedHeadsAreAnsweredAndTheConnectionCloses) {
  ServedRouter server(test_router(), defaults());
  struct Case {
    std::string raw;
    int status;
    std::string body;
  };
  const std::string chunked_hello = "5\r\nhello\r\n0\r\n\r\n";
  const std::vector<Case> cases = {
      {"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: " + kForm + "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
           chunked_hello + kGetLogin,
       501, "Transfer codings other than chunked are not supported"},
      {"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: " + kForm + "\r\nTransfer-Encoding: gzip\r\n\r\n" + kGetLogin,
       501, "Transfer codings other than chunked are not supported"},
      {"GET /login HTTP/1.1\r\n\r\n" + kGetLogin, 400, "HTTP/1.1 requests must have one Host header"},
      {"GET /login HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n" + kGetLogin, 400, "Folded header lines are not accepted"},
      {"POST /login HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_hello, 400,
       "Transfer-Encoding is not accepted in HTTP/1.0 requests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send_raw(c.raw));
    HttpAnswer a = conn.read_answer();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header("connection").value_or(""), "close");
    // Nothing after the refused head is taken for a request of its own.
    EXPECT_TRUE(conn.wait_closed());
  }
  // The chunked coding alone is read as before.
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.send_raw("POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: " + kForm +
                            "\r\nTransfer-Encoding: chunked\r\n\r\n15\r\nusername=u&password=p\r\n0\r\n\r\n"));
  EXPECT_EQ(conn.read_answer().body, "POST /login f:password=p f:username=u");
}

TEST(Server, HeadsThatCannotBeValidAreRefusedAtOnce) {
  ServerLimits limits = defaults();
  limits.head = 20s;  // "at once" is well before it
  ServedRouter server(test_router(), limits);
  struct Case {
    std::string what, raw;
    int status;  // 0: closed unanswered
    std::string body;
  };
  const std::string bad_line_end = "Lines of a request head must end with CRLF";
  const std::string bad_version = "The request line must end with HTTP/1.0 or HTTP/1.1";
  // The start of a TLS ClientHello, as `curl https://` sends to a plain HTTP port.
  const std::string client_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  const std::vector<Case> cases = {
      {"an HTTP/0.9 request line", "GET /login\r\n", 400, bad_version},
      {"bare line feeds", "GET /login HTTP/1.1\nHost: x\n\n", 400, bad_line_end},
      {"a bare line feed after the request line", "GET /login HTTP/1.1\r\nHost: x\n\n", 400, bad_line_end},
      {"a method that is no token", "G{T /login HTTP/1.1\r\n", 400, "The request method is not a valid token"},
      {"another version", "GET /login HTTP/2.0\r\n", 400, bad_version},
      {"a header line that is no field", "GET /login HTTP/1.1\r\nBad Header\r\n", 400, "A header field is not valid"},
      {"a TLS handshake", client_hello + std::string(64, '\x01'), 0, ""},
      {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpConnection conn(server.port());
    auto t = Clock::now();
    ASSERT_TRUE(conn.send_raw(c.raw));
    HttpAnswer a = conn.read_answer();
    EXPECT_LT(ms_since(t), 5000);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    if (c.status != 0) EXPECT_EQ(a.header("connection").value_or(""), "close");
    EXPECT_TRUE(conn.wait_closed());
  }
}

TEST(Server, AClientThatExpectsContinueIsSentItOnlyWhenItsBodyIsRead) {
  ServerLimits limits = defaults();
  limits.body = 20s;  // "at once" is well before it
  ServedRouter server(test_router(), limits);
  const std::string fields = "username=u&password=p";
  const std::string expect = "Expect: 100-continue\r\n";
  // The head alone; the client waits for "100 Continue" before it sends the body.
  auto head_of = [&](const std::string& path, const std::string& extra, std::size_t length) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + expect +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  const std::string form = "Content-Type: " + kForm + "\r\n";
  {
    SCOPED_TRACE("a form that is read");
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send_raw(head_of("/login", form, fields.size())));
    auto t = Clock::now();
    HttpAnswer interim = conn.read_answer(true);
    EXPECT_LT(ms_since(t), 5000);
    EXPECT_EQ(interim.status, 100);
    ASSERT_TRUE(conn.send_raw(fields));
    HttpAnswer a = conn.read_answer();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "POST /login f:password=p f:username=u");
    EXPECT_NE(a.header("connection").value_or(""), "close");
    ASSERT_TRUE(conn.send_raw(kGetLogin));  // and the connection goes on
    EXPECT_EQ(conn.read_answer().body, "GET /login");
  }
  // The answer goes out without the body: no "100 Continue", and the connection closes at once
  // rather than waiting for a body that the client holds back.
  struct Case {
    std::string what, head;
    int status;
  };
  const std::vector<Case> cases = {
      {"the guard answers first", head_of("/servers/new", form, fields.size()), 303},
      {"no form content type", head_of("/login", "", fields.size()), 415},
      {"a cross-site post", head_of("/login", form + "Sec-Fetch-Site: cross-site\r\n", fields.size()), 403},
      {"a route without a form", head_of("/servers/1/delete", form + "Cookie: session=ok\r\n", fields.size()), 200},
      {"a declared body over the limit", head_of("/login", form, kBodyLimit + 1), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send_raw(c.head));
    auto t = Clock::now();
    HttpAnswer a = conn.read_answer();
    EXPECT_LT(ms_since(t), 5000);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("connection").value_or(""), "close");
    EXPECT_TRUE(conn.wait_closed());
  }
  {
    SCOPED_TRACE("HTTP/1.0 has no interim answers");
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send_raw("POST /login HTTP/1.0\r\n" + form + expect + "Content-Length: " +
                              std::to_string(fields.size()) + "\r\n\r\n" + fields));
    HttpAnswer a = conn.read_answer();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "POST /login f:password=p f:username=u");
  }
}

// ---- bodies ----------------------------------------------------------------------------------

// Stands in for the connection: records whether the router asked for the body.
class RecordingSource final : public BodySource {
 public:
  asio::awaitable<BodyState> read(std::size_t most) override {
    read_ = true;
    most_ = most;
    co_return BodyState::Complete;
  }
  std::string_view bytes() const override { return "username=u&password=p"; }
  void release() override { released_ = true; }
  bool read_ = false, released_ = false;
  std::size_t most_ = 0;  // the route's limit the router asked for
};

constexpr std::size_t kServersOwn = std::numeric_limits<std::size_t>::max();  // no limit of the route's own

TEST(Server, TheRouterAsksForABodyOnlyWhereAFormIsTaken) {
  auto router = test_router();
  struct Case {
    std::string method, path;
    bool signed_in;
    std::vector<Header> headers;
    int status;
    bool read;
    std::size_t most = 0;  // the limit asked for, when read
  };
  const Header form{"Content-Type", kForm};
  const std::vector<Case> cases = {
      {"POST", "/login", false, {form}, 200, true, kPublicFormBodyLimit},  // a public form: its own small limit
      {"POST", "/servers/new", true, {form}, 200, true, kServersOwn},
      {"POST", "/servers/new", false, {form}, 303, false},  // the guard answers first
      {"POST", "/login", false, {}, 415, false},
      {"POST", "/login", false, {form, {"Sec-Fetch-Site", "cross-site"}}, 403, false},
      {"POST", "/nowhere", false, {form}, 404, false},
      {"GET", "/login", false, {form}, 200, false},
      {"PUT", "/login", false, {form}, 405, false},
      {"POST", "/servers/1/delete", true, {form}, 200, false},  // a route without a form
      {"POST", "/servers/x/delete", true, {form}, 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RecordingSource source;
    Request req;
    req.method = c.method;
    req.path = c.path;
    req.target = c.path;
    req.headers = c.headers;
    if (c.signed_in) req.headers.push_back({"Cookie", "session=ok"});
    req.body_source = &source;
    asio::io_context io;
    auto answer = asio::co_spawn(io, router->handle(req), asio::use_future);
    io.run();
    EXPECT_EQ(answer.get().status, c.status);
    EXPECT_EQ(source.read_, c.read);
    EXPECT_EQ(source.released_, c.read);  // given back as soon as the form is read
    EXPECT_EQ(source.most_, c.most);
  }
}

TEST(Server, ABodyThatNoRouteTakesIsDroppedAndTheConnectionGoesOn) {
  ServedRouter server(test_router(), defaults());
  const std::string ten = "0123456789";
  struct Case {
    std::string name, raw;
    std::string first;  // the first answer's body
  };
  const std::vector<Case> cases = {
      {"by length", "POST /servers/1/delete HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\nContent-Length: 10\r\n\r\n" + ten,
       "POST /servers/1/delete"},
      {"chunked", "POST /servers/1/delete HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "a\r\n" + ten + "\r\n0\r\n\r\n",
       "POST /servers/1/delete"},
      {"the guard's redirect", post("/servers/new", "username=u&password=p"), ""},
      {"an unknown path", post("/nowhere", std::string(100'000, 'x')), ""},
      {"a GET with a body", "GET /login HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n" + ten, "GET /login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    // The next request follows the body at once, in the same write.
    ASSERT_TRUE(conn.send_raw(c.raw + kGetLogin));
    HttpAnswer first = conn.read_answer();
    EXPECT_NE(first.status, 0);
    EXPECT_EQ(first.body, c.first);
    EXPECT_NE(first.header("connection").value_or(""), "close");
    HttpAnswer second = conn.read_answer();
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "GET /login");
  }
  // Past the limit it cannot be dropped: the answer comes, then the connection closes.
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.send_raw("POST /servers/1/delete HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\nContent-Length: " +
                            std::to_string(kBodyLimit + 1) + "\r\n\r\n"));
  HttpAnswer a = conn.read_answer();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("connection").value_or(""), "close");
  EXPECT_TRUE(conn.wait_closed());
}

TEST(Server, BodiesUnderWayShareOneBudget) {
  ServerLimits limits = defaults();
  limits.body_budget = 96 * 1024;
  ServedRouter server(test_router(), limits);
  const std::string fields = "username=u&password=p&pad=";
  // The first client sends two thirds of a 60,000-byte body and waits: its body holds 40 KiB.
  HttpConnection holder(server.port());
  std::string body(60'000, 'a');
  body.replace(0, fields.size(), fields);
  // (A signed-in form: a public one takes no body this large.)
  const std::string signed_in = "Cookie: session=ok\r\n";
  std::string request = post("/servers/new", body, signed_in);
  ASSERT_TRUE(holder.send_raw(request.substr(0, request.size() - 20'000)));
  std::this_thread::sleep_for(300ms);  // for the server to take it in
  // A second body of the same size (60 KiB) would take the budget past its end: 503, and closed.
  {
    HttpConnection second(server.port());
    ASSERT_TRUE(second.send_raw(post("/servers/new", body, signed_in)));
    HttpAnswer a = second.read_answer();
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "Failed to buffer the request body: too many request bodies under way, try again");
    EXPECT_EQ(a.header("retry-after").value_or(""), "5");
    EXPECT_EQ(a.header("connection").value_or(""), "close");
  }
  // A small one still fits.
  EXPECT_EQ(dorvane::test::http_post_form(server.port(), "/login", "username=a&password=b").status, 200);
  // Once the first is through, its share comes back.
  ASSERT_TRUE(holder.send_raw(request.substr(request.size() - 20'000)));
  EXPECT_EQ(holder.read_answer().body, "POST /servers/new f:password=p f:username=u");
  HttpConnection third(server.port());
  ASSERT_TRUE(third.send_raw(post("/servers/new", body, signed_in)));
  EXPECT_EQ(third.read_answer().status, 200);
}

// A public form takes at most kPublicFormBodyLimit bytes: a longer declared length is refused
// before its body is read, a longer chunked body as soon as it passes the limit, and either way
// the connection closes after the answer. A signed-in form takes far more.
TEST(Server, APublicFormTakesASmallBodyOnly) {
  ServedRouter server(test_router(), defaults());
  const std::string fields = "username=u&password=p&pad=";
  auto padded = [&](std::size_t size) {
    std::string b(size, 'a');
    b.replace(0, fields.size(), fields);
    return b;
  };
  auto chunked = [](const std::string& path, const std::string& body, bool ended) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + kForm +
           "\r\nCookie: session=ok\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body + "\r\n" +
           (ended ? "0\r\n\r\n" : "");
  };
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  struct Case {
    std::string name;
    std::string sent;  // the request as far as the client sends it (it never sends more)
    int status;
    std::string body;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"a public form at the limit", post("/login", padded(kPublicFormBodyLimit)), 200,
       "POST /login f:password=p f:username=u", false},
      // Only the head: the answer comes without waiting for the body.
      {"a public form declared one byte longer", post("/login", padded(kPublicFormBodyLimit + 1)).substr(0, 200), 413,
       too_large, true},
      {"a public form declared at the server's limit", post("/login", padded(kBodyLimit)).substr(0, 200), 413, too_large,
       true},
      // A chunk past the limit, never ended: refused once the limit is passed.
      {"a chunked public form past the limit", chunked("/login", padded(kPublicFormBodyLimit + 4096), false), 413,
       too_large, true},
      {"a chunked public form at the limit", chunked("/login", padded(kPublicFormBodyLimit), true), 200,
       "POST /login f:password=p f:username=u", false},
      {"a signed-in form far past it", post("/servers/new", padded(1'000'000), "Cookie: session=ok\r\n"), 200,
       "POST /servers/new f:password=p f:username=u", false},
      {"a chunked signed-in form far past it", chunked("/servers/new", padded(100'000), true), 200,
       "POST /servers/new f:password=p f:username=u", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send_raw(c.sent));
    auto t = Clock::now();
    HttpAnswer a = conn.read_answer();
    EXPECT_LT(ms_since(t), 5000);  // not at the body deadline
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header("connection").value_or("") == "close", c.closes);
    if (c.closes) EXPECT_TRUE(conn.wait_closed());
  }
}

// ---- answers ---------------------------------------------------------------------------------

// Reads from `fd` at most `bytes` per `every` until the server ends the connection or `limit`
// passes; gives how much came and whether the server ended it.
std::pair<std::size_t, bool> sip(int fd, std::size_t bytes, std::chrono::milliseconds every, std::chrono::seconds limit) {
  std::size_t got = 0;
  auto end = Clock::now() + limit;
  std::vector<char> buf(bytes);
  while (Clock::now() < end) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return {got, true};
    if (n > 0) got += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(every);
  }
  return {got, false};
}

TEST(Server, AnAnswerHasADeadlineForItsWholeSize) {
  ServerLimits limits = defaults();
  limits.answer_floor = 500ms;
  limits.answer_per_mib = 100ms;  // 8 MiB: 1.3 s in all
  ServedRouter server(test_router(), limits);
  for (const std::string path : {"/big", "/streamed"}) {
    SCOPED_TRACE(path);
    {
      // A client that reads a little now and then keeps the write going but not its place:
      // the answer is cut off at its deadline.
      HttpConnection slow(server.port());
      int small = 4096;
      ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      ASSERT_TRUE(slow.send_raw("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto t = Clock::now();
      auto [got, ended] = sip(slow.fd(), 512, 20ms, 20s);
      EXPECT_TRUE(ended);
      EXPECT_LT(got, kBig);
      EXPECT_LT(ms_since(t), 15'000);
    }
    // One that reads at once gets all of it.
    HttpConnection fast(server.port());
    ASSERT_TRUE(fast.send_raw("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(fast.read_answer().body.size(), kBig);
  }
}

TEST(Server, ClientsThatNeverReadDoNotKeepANewOneOut) {
  ServerLimits limits = defaults();
  limits.max_connections = 4;
  ServedRouter server(test_router(), limits);
  // Twice the cap of clients that pipeline requests for a large answer and never read.
  std::vector<std::unique_ptr<HttpConnection>> stuck;
  std::string requests;
  for (int i = 0; i < 4; ++i) requests += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 8; ++i) {
    stuck.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(stuck.back()->send_raw(requests));
  }
  // Each has its answer coming (and no room for all of it), or has been closed to make room.
  for (auto& c : stuck) {
    pollfd p{c->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10'000), 1);
  }
  // A new client is answered every time, at once.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto t = Clock::now();
    HttpAnswer a = dorvane::test::http_get(server.port(), "/login");
    EXPECT_EQ(a.status, 200);
    EXPECT_LT(ms_since(t), 1000);
  }
}

// ---- a request that waits in a queue -------------------------------------------------------

// What a request that waited on its behalf saw of its connection.
struct QueuedWait {
  std::atomic<bool> started{false};
  std::atomic<bool> told{false};  // the wait's signal ended it
  std::atomic<bool> gone{false};  // gone() said so when the wait ended
};

// GET /wait waits until its wait is told its connection is gone (3 s at most); GET /wait-too
// does the same for `other`, when given.
std::shared_ptr<Router> waiting_router(std::shared_ptr<QueuedWait> seen, std::shared_ptr<QueuedWait> other = nullptr) {
  auto router = test_router();
  auto wait = [](std::shared_ptr<QueuedWait> seen) {
    return [seen](RequestContext& ctx) -> asio::awaitable<Response> {
      dorvane::RequestWait wait(ctx.request.cancel.get());
      seen->started = true;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(3s);
      auto [ec] = co_await timer.async_wait(asio::bind_cancellation_slot(wait.slot(), asio::as_tuple(asio::use_awaitable)));
      seen->told = ec == asio::error::operation_aborted;
      seen->gone = ctx.request.cancel->gone();
      co_return Response::html("waited");
    };
  };
  router->add(Access::Public, Method::Get, "/wait", wait(seen));
  if (other) router->add(Access::Public, Method::Get, "/wait-too", wait(other));
  return router;
}

bool eventually(const std::atomic<bool>& flag, std::chrono::milliseconds within = 5s) {
  auto until = Clock::now() + within;
  while (!flag && Clock::now() < until) std::this_thread::sleep_for(5ms);
  return flag;
}

TEST(Server, AQueuedRequestIsToldWhenItsClientHangsUp) {
  auto seen = std::make_shared<QueuedWait>();
  ServedRouter server(waiting_router(seen), defaults());
  {
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send_raw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(eventually(seen->started));
  }
  auto t = Clock::now();
  std::this_thread::sleep_for(100ms);
  while (!seen->gone && ms_since(t) < 5000) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(seen->told);
  EXPECT_TRUE(seen->gone);
  EXPECT_LT(ms_since(t), 2000);
}

TEST(Server, AQueuedRequestIsToldWhenTheCapClosesItsConnection) {
  auto seen = std::make_shared<QueuedWait>();
  auto other = std::make_shared<QueuedWait>();
  ServerLimits limits = defaults();
  limits.max_connections = 2;
  ServedRouter server(waiting_router(seen, other), limits);
  HttpConnection queued(server.port());
  ASSERT_TRUE(queued.send_raw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually(seen->started));
  HttpConnection later(server.port());
  ASSERT_TRUE(later.send_raw("GET /wait-too HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually(other->started));
  // The next one takes the place of the request that has waited longest.
  EXPECT_EQ(dorvane::test::http_get(server.port(), "/login").status, 200);
  EXPECT_TRUE(queued.wait_closed());
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(seen->told);
  EXPECT_TRUE(seen->gone);
  // The later one is still served.
  EXPECT_EQ(later.read_answer().body, "waited");
  EXPECT_FALSE(other->gone);
}

// An idle keep-alive connection makes room before a request the server has whole (a proxy's
// request in flight).
TEST(Server, AnIdleKeepAliveConnectionGoesBeforeARequestInFlight) {
  auto seen = std::make_shared<QueuedWait>();
  ServerLimits limits = defaults();
  limits.max_connections = 2;
  ServedRouter server(waiting_router(seen), limits);
  HttpConnection inflight(server.port());
  ASSERT_TRUE(inflight.send_raw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually(seen->started));
  HttpConnection idle(server.port());
  ASSERT_TRUE(idle.send_raw(kGetLogin));
  EXPECT_EQ(idle.read_answer().status, 200);
  // The server counts the connection idle once its last write has completed, which can be just
  // after the client has read the answer: on a busy machine, give it that moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(dorvane::test::http_get(server.port(), "/login").status, 200);
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_EQ(inflight.read_answer().body, "waited");
  EXPECT_FALSE(seen->gone);
}

TEST(Server, AQueuedRequestWhoseClientStaysIsNotGone) {
  auto seen = std::make_shared<QueuedWait>();
  ServedRouter server(waiting_router(seen), defaults());
  HttpConnection conn(server.port());
  // Its next request pipelined behind it is not its end.
  ASSERT_TRUE(conn.send_raw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually(seen->started));
  ASSERT_TRUE(conn.send_raw(kGetLogin));
  HttpAnswer a = conn.read_answer();
  EXPECT_EQ(a.body, "waited");
  EXPECT_FALSE(seen->told);
  EXPECT_FALSE(seen->gone);
  EXPECT_EQ(conn.read_answer().status, 200);
}

// ---- request lines ---------------------------------------------------------------------------

// An absolute-form target is served as its path, its authority taking the place of Host; up to
// eight empty lines before a request line are skipped, a ninth is refused as before.
TEST(Server, AbsoluteTargetsAndEmptyLinesBeforeTheRequestLine) {
  auto router = test_router();
  router->add(Access::Public, Method::Get, "/authority", [](RequestContext& ctx) -> asio::awaitable<Response> {
    co_return Response::html(ctx.request.path + "|" + ctx.request.query + "|" + ctx.request.authority);
  });
  ServedRouter server(router, defaults());
  struct Case {
    std::string raw;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET http://dorvane.example:8080/authority?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200,
       "/authority|x=1|dorvane.example:8080"},
      {"GET HTTPS://dorvane.example/authority HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200,
       "/authority||dorvane.example"},
      {"GET /authority HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "/authority||"},
      {"\r\n\r\nGET /authority HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "/authority||"},
      {"\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\nGET /authority HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200,
       "/authority||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send_raw(c.raw));
    HttpAnswer a = conn.read_answer();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  // A ninth empty line is not skipped: the head is refused.
  HttpConnection conn(server.port());
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += "\r\n";
  ASSERT_TRUE(conn.send_raw(nine + "GET /authority HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(conn.read_answer().status, 400);
  // Empty lines sent one byte at a time are skipped as they come.
  HttpConnection slow(server.port());
  for (char ch : std::string("\r\n\r\n")) {
    ASSERT_TRUE(slow.send_raw(std::string(1, ch)));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(slow.send_raw("GET /authority HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(slow.read_answer().body, "/authority||");
}

// Behind a trusted proxy the request names its client, the proxy, the scheme and the host the
// browser used; from any other peer those headers are ignored.
TEST(Server, ForwardingHeadersAreBelievedFromTrustedProxiesOnly) {
  auto router = test_router();
  router->add(Access::Public, Method::Get, "/who", [](RequestContext& ctx) -> asio::awaitable<Response> {
    const Request& r = ctx.request;
    co_return Response::html(r.from() + "|" + r.client + "|" + (r.https ? "https" : "http") + "|" + r.authority);
  });
  const std::string forwarded =
      "GET /who HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 203.0.113.9, 192.0.2.7\r\n"
      "X-Forwarded-Proto: https\r\nX-Forwarded-Host: dorvane.example.org\r\n\r\n";
  {
    ServerLimits limits = defaults();
    limits.trusted_proxies = std::make_shared<const TrustedProxies>(*TrustedProxies::parse("127.0.0.1"));
    ServedRouter server(router, limits);
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send_raw(forwarded));
    EXPECT_EQ(conn.read_answer().body, "192.0.2.7 via 127.0.0.1|192.0.2.7|https|dorvane.example.org");
    // Without the header: the proxy is the client, and the line names it alone.
    ASSERT_TRUE(conn.send_raw("GET /who HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(conn.read_answer().body, "127.0.0.1|127.0.0.1|http|");
  }
  ServedRouter untrusted(router, defaults());
  HttpConnection conn(untrusted.port());
  ASSERT_TRUE(conn.send_raw(forwarded));
  EXPECT_EQ(conn.read_answer().body, "127.0.0.1|127.0.0.1|http|");
}

}  // namespace
