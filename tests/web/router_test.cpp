// The router and HTTP server over real sockets: what the router answers by itself, the guard's
// place in front of every check on protected paths, HEAD, keep-alive and the HTTP/2 preface.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/served_router.hpp"
#include "support/test_guard.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

namespace asio = boost::asio;
using namespace dorvane::web;
using dorvane::test::HttpAnswer;
using dorvane::test::HttpConnection;
using dorvane::test::HttpRequest;

namespace {

// Builds an answer that spells out what reached the handler: method and path, then path
// parameters, form fields marked "f:" and query fields marked "q:". The tests compare this text
// exactly, so a change of format here changes the expected bodies in the tables below.
asio::awaitable<Response> echo(RequestContext& ctx) {
  std::string out = ctx.request.method + " " + ctx.request.path;
  for (const auto& [k, v] : ctx.params) out += " " + k + "=" + v;
  // Adds the parsed number beside the raw text, so "/servers/+5" gives "id=+5 id#5". Routes
  // without an :id are left out: "/settings/admins/a%20b%2Bc/delete" is expected to end at
  // "username=a b+c".
  if (!ctx.params.empty() && ctx.param("id") != "") out += " id#" + std::to_string(ctx.id());
  // The expected bodies rely on the fields coming out in name order, not in the order sent: a body
  // that starts with name=a is echoed starting with "f:bind_dn=c".
  for (const auto& [k, v] : ctx.form.all()) out += " f:" + k + "=" + v;
  for (const auto& [k, v] : ctx.query.all()) out += " q:" + k + "=" + v;
  co_return Response::html(out);
}

asio::awaitable<Response> throws(RequestContext&) {
  throw std::runtime_error("the handler broke");
  // Not reached, but the co_return makes this function a coroutine. The exception is then raised
  // when the router awaits the handler; without it, a plain function would throw at the call
  // itself.
  co_return Response::empty(200);
}

// The four text fields are required: leaving out bind_dn gives 422. The flag may be absent, which
// is why kFullServer, without skip_tls, is still accepted.
const FormSpec kServerForm{{{"name", FieldKind::Text},
                            {"ldap_url", FieldKind::Text},
                            {"bind_dn", FieldKind::Text},
                            {"bind_password", FieldKind::Text},
                            {"skip_tls", FieldKind::Flag}}};
const FormSpec kLoginForm{{{"username", FieldKind::Text}, {"password", FieldKind::Text}}};
// The two widths differ so that the range check of the narrow one shows: flags=2147483648 is one
// more than a signed 32-bit integer holds and is refused, though it would fit the 64-bit field.
const FormSpec kPolicyForm{{{"min_len", FieldKind::Int64}, {"flags", FieldKind::Int32}}};
const FormSpec kRecordForm{{{"node_name", FieldKind::Text}, {"ttl", FieldKind::UInt32}}};
// Names outside the spec are ignored, so "done=created&x=1" yields just done. A repeated done is
// refused with 400, where a form with a repeated field gets 422.
const FormSpec kSettingsQuery{{{"done", FieldKind::OptionalText}}};

// Gives each test a router and a running server of its own. The routes mix public and protected
// paths, with and without forms, so that one table can set the checks against each other.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    // This guard takes the cookie "session=ok" for a signed-in user and sends other requests on
    // protected paths to /login with 303.
    router->set_guard(dorvane::web::testing::cookie_guard());
    router->add(Access::Public, Method::Get, "/login", echo);
    router->add(Access::Public, Method::Get, "/boom", throws);
    // The braces hold the form spec first and the query spec second; /settings below fills just
    // the second.
    router->add(Access::Public, Method::Post, "/login", echo, {kLoginForm, {}});
    router->add(Access::Protected, Method::Get, "/", echo);
    router->add(Access::Protected, Method::Get, "/audit", echo);
    router->add(Access::Protected, Method::Get, "/settings", echo, {{}, kSettingsQuery});
    // Registered without a form spec, so a POST with no Content-Type and no body is answered 200
    // here, where the form routes would answer 415.
    router->add(Access::Protected, Method::Post, "/settings/admins/:username/delete", echo);
    router->add(Access::Protected, Method::Post, "/servers/new", echo, {kServerForm, {}});
    // Overlaps with "/servers/new", which takes POST alone. The fixed segment wins even when the
    // method does not fit: GET /servers/new is expected to give 405 with "Allow: POST", not this
    // handler with id "new".
    router->add(Access::Protected, Method::Get, "/servers/:id", echo);
    router->add(Access::Protected, Method::Post, "/servers/:id/edit", echo, {kServerForm, {}});
    router->add(Access::Protected, Method::Get, "/servers/:id/policy", echo);
    router->add(Access::Protected, Method::Post, "/servers/:id/policy", echo, {kPolicyForm, {}});
    router->add(Access::Protected, Method::Get, "/servers/:id/groups/:name/members", echo);
    router->add(Access::Protected, Method::Post, "/servers/:id/dns/:zone/add", echo, {kRecordForm, {}});
    // Takes whatever names are sent, and a repeated name is no error here, unlike on the routes
    // that list their fields. Names and values must still be valid UTF-8.
    router->add(Access::Protected, Method::Post, "/servers/:id/health/fix", echo, {FormSpec::any(), {}});

    // The port is known once the server exists, so it is read afterwards; the tests reach the
    // server through port_ alone.
    server_ = std::make_unique<dorvane::test::ServedRouter>(router);
    port_ = server_->port();
  }
  void TearDown() override { server_.reset(); }

  // Sends one request and gives back its answer. An empty content_type leaves the header out
  // altogether, which the 415 case with the body "name=a" depends on.
  HttpAnswer send(const std::string& method, const std::string& path, bool signed_in,
                  const std::string& body = "", const std::string& content_type = "") {
    HttpRequest r;
    r.method = method;
    r.path = path;
    if (signed_in) r.headers.emplace_back("Cookie", "session=ok");
    if (!content_type.empty()) r.headers.emplace_back("Content-Type", content_type);
    r.body = body;
    return dorvane::test::http(port_, r);
  }

  std::unique_ptr<dorvane::test::ServedRouter> server_;
  uint16_t port_ = 0;
};

const std::string kForm = "application/x-www-form-urlencoded";
// The smallest body that kServerForm accepts. Cases append to it to break one rule at a time:
// "&name=x" turns it into a duplicate field.
const std::string kFullServer = "name=a&ldap_url=b&bind_dn=c&bind_password=d";

// One request with its expected answer. An empty allow or location skips that check, but
// body_expected is compared in every row, so "" there demands an empty body.
struct Case {
  std::string method, path;
  bool signed_in;
  std::string body, content_type;
  int status;
  std::string body_expected;   // exact, or "" for "check empty" when status has no body
  std::string allow;           // expected Allow header, if any
  std::string location;        // expected Location header, if any
};

// Pairs of rows that differ only in the session show the order of the checks: DELETE /audit gives
// 303 without one and 405 with one, so the guard runs before the method is looked at. Keep both
// rows of such a pair when editing the table.
TEST_F(RouterTest, AnswersOfTheRouterItself) {
  const std::vector<Case> cases = {
      // Unknown paths: empty 404, with or without a session; no prefix matching, no slash fixes.
      {"GET", "/nowhere", false, "", "", 404, "", "", ""},
      {"GET", "/audit/", true, "", "", 404, "", "", ""},
      {"GET", "/audit/", false, "", "", 404, "", "", ""},
      {"GET", "/AUDIT", true, "", "", 404, "", "", ""},
      {"GET", "/servers", true, "", "", 404, "", "", ""},
      {"GET", "/servers//groups", true, "", "", 404, "", "", ""},
      // Public paths answer 405 without the guard.
      {"PUT", "/login", false, "", "", 405, "", "GET,HEAD,POST", ""},
      // Protected paths: the guard first, then 405.
      {"DELETE", "/audit", false, "", "", 303, "", "", "/login"},
      {"DELETE", "/audit", true, "", "", 405, "", "GET,HEAD", ""},
      {"GET", "/servers/new", true, "", "", 405, "", "POST", ""},
      {"GET", "/servers/new", false, "", "", 303, "", "", "/login"},
      {"PATCH", "/servers/7/policy", true, "", "", 405, "", "GET,HEAD,POST", ""},
      // Path parameters.
      {"GET", "/servers/abc", false, "", "", 303, "", "", "/login"},
      {"GET", "/servers/abc", true, "", "", 400, "Invalid URL: Cannot parse `abc` to a `i64`", "", ""},
      {"GET", "/servers/+5", true, "", "", 200, "GET /servers/+5 id=+5 id#5", "", ""},
      {"GET", "/servers/-3", true, "", "", 200, "GET /servers/-3 id=-3 id#-3", "", ""},
      {"GET", "/servers/99999999999999999999", true, "", "", 400,
       "Invalid URL: Cannot parse `99999999999999999999` to a `i64`", "", ""},
      {"GET", "/servers/1/groups/a%2Fb%20c/members", true, "", "", 200,
       "GET /servers/1/groups/a%2Fb%20c/members id=1 name=a/b c id#1", "", ""},
      {"GET", "/servers/1/groups/%FF/members", true, "", "", 400, "Invalid URL: Cannot parse `%FF` to a `String`", "", ""},
      // Forms: the guard before every input check.
      {"POST", "/servers/new", false, "name=a", "application/json", 303, "", "", "/login"},
      {"POST", "/servers/new", true, "{}", "application/json", 415,
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`", "", ""},
      {"POST", "/servers/new", true, "name=a", "", 415,
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`", "", ""},
      {"POST", "/servers/new", true, "name=a&ldap_url=b&bind_password=d", kForm, 422,
       "Failed to deserialize form body: missing field `bind_dn`", "", ""},
      {"POST", "/servers/new", true, kFullServer + "&name=x", kForm, 422,
       "Failed to deserialize form body: duplicate field `name`", "", ""},
      {"POST", "/servers/new", true, kFullServer + "&skip_tls=on&other=1&other=2", "Application/X-WWW-Form-Urlencoded; charset=UTF-8",
       200, "POST /servers/new f:bind_dn=c f:bind_password=d f:ldap_url=b f:name=a f:skip_tls=on", "", ""},
      {"POST", "/servers/x/edit", true, kFullServer, kForm, 400, "Invalid URL: Cannot parse `x` to a `i64`", "", ""},
      {"POST", "/servers/1/policy", true, "min_len=%2B7&flags=-2", kForm, 200,
       "POST /servers/1/policy id=1 id#1 f:flags=-2 f:min_len=+7", "", ""},
      {"POST", "/servers/1/policy", true, "min_len=7x&flags=1", kForm, 422,
       "Failed to deserialize form body: invalid digit found in string", "", ""},
      {"POST", "/servers/1/policy", true, "min_len=1&flags=2147483648", kForm, 422,
       "Failed to deserialize form body: number too large to fit in target type", "", ""},
      // Values that are not UTF-8 are refused by the decoder, names it ignores are not read.
      {"POST", "/login", false, "username=%FF&password=x", kForm, 422,
       "Failed to deserialize form body: invalid UTF-8 in field `username`", "", ""},
      {"POST", "/login", false, "username=a&password=%C3%28", kForm, 422,
       "Failed to deserialize form body: invalid UTF-8 in field `password`", "", ""},
      {"POST", "/login", false, "username=caf%C3%A9&password=x&other=%FF", kForm, 200,
       "POST /login f:password=x f:username=caf\xC3\xA9", "", ""},
      {"POST", "/servers/1/health/fix", true, "a=%ED%A0%80", kForm, 422,
       "Failed to deserialize form body: invalid UTF-8 in field `a`", "", ""},
      {"POST", "/servers/1/health/fix", true, "%FF=1", kForm, 422,
       "Failed to deserialize form body: invalid UTF-8 in a field name", "", ""},
      {"GET", "/settings?done=%E2%82", true, "", "", 400,
       "Failed to deserialize query string: invalid UTF-8 in field `done`", "", ""},
      // Unsigned 32-bit: an optional "+", digits, 0 to 4294967295.
      {"POST", "/servers/1/dns/z/add", true, "node_name=a&ttl=%2B5", kForm, 200,
       "POST /servers/1/dns/z/add id=1 zone=z id#1 f:node_name=a f:ttl=+5", "", ""},
      {"POST", "/servers/1/dns/z/add", true, "node_name=a&ttl=4294967295", kForm, 200,
       "POST /servers/1/dns/z/add id=1 zone=z id#1 f:node_name=a f:ttl=4294967295", "", ""},
      {"POST", "/servers/1/dns/z/add", true, "node_name=a&ttl=0", kForm, 200,
       "POST /servers/1/dns/z/add id=1 zone=z id#1 f:node_name=a f:ttl=0", "", ""},
      {"POST", "/servers/1/dns/z/add", true, "node_name=a&ttl=4294967296", kForm, 422,
       "Failed to deserialize form body: number too large to fit in target type", "", ""},
      {"POST", "/servers/1/dns/z/add", true, "node_name=a&ttl=-1", kForm, 422,
       "Failed to deserialize form body: invalid digit found in string", "", ""},
      {"POST", "/servers/1/dns/z/add", true, "node_name=a&ttl=-0", kForm, 422,
       "Failed to deserialize form body: invalid digit found in string", "", ""},
      {"POST", "/servers/1/dns/z/add", true, "node_name=a&ttl=", kForm, 422,
       "Failed to deserialize form body: cannot parse integer from empty string", "", ""},
      {"POST", "/servers/1/dns/z/add", true, "node_name=a&ttl=+", kForm, 422,
       "Failed to deserialize form body: invalid digit found in string", "", ""},
      {"POST", "/servers/1/dns/z/add", true, "node_name=a&ttl=36%2000", kForm, 422,
       "Failed to deserialize form body: invalid digit found in string", "", ""},
      {"POST", "/servers/1/dns/z/add", true, "node_name=a", kForm, 422,
       "Failed to deserialize form body: missing field `ttl`", "", ""},
      // Map mode: any names, the last duplicate wins.
      {"POST", "/servers/1/health/fix", true, "a=1&a=2&b=%41+x", kForm, 200,
       "POST /servers/1/health/fix id=1 id#1 f:a=2 f:b=A x", "", ""},
      // Query strings.
      {"GET", "/settings?done=created&x=1", true, "", "", 200, "GET /settings q:done=created", "", ""},
      {"GET", "/settings?done=a&done=b", true, "", "", 400, "Failed to deserialize query string: duplicate field `done`", "", ""},
      {"POST", "/settings/admins/a%20b%2Bc/delete", true, "", "", 200, "POST /settings/admins/a%20b%2Bc/delete username=a b+c", "", ""},
  };
  // The checks in this loop are EXPECT, not ASSERT, so a failing row is reported under its trace
  // and the remaining rows still run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.signed_in ? " (signed in)" : ""));
    auto a = send(c.method, c.path, c.signed_in, c.body, c.content_type);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body_expected);
    // The list is compared as exact text, order included. HEAD appears in it although no route
    // registers it: it comes along with GET. A missing header becomes "" and fails the comparison.
    if (!c.allow.empty()) EXPECT_EQ(a.header("allow").value_or(""), c.allow);
    if (!c.location.empty()) EXPECT_EQ(a.header("location").value_or(""), c.location);
    // Refusals that carry an explanation must declare it as plain text. Several of them repeat
    // input from the request, such as `abc` from the path.
    if (c.status == 400 || c.status == 415 || c.status == 422 || c.status == 413)
      EXPECT_EQ(a.header("content-type").value_or(""), "text/plain; charset=utf-8");
    // These answers have no body, so they must not name a type for one either.
    if (c.status == 404 || c.status == 405 || c.status == 303) EXPECT_FALSE(a.header("content-type"));
  }
}

TEST_F(RouterTest, HeadAnswersLikeGetWithoutBody) {
  // Uses a raw connection because the proof needs a second request on the same socket.
  HttpConnection c(port_);
  c.send_raw("HEAD /audit HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\n\r\n");
  // The argument tells the client to stop after the head. The Content-Length announces bytes that
  // do not follow, and waiting for them would hang the read.
  auto head = c.read_answer(true);
  EXPECT_EQ(head.status, 200);
  // The handler sees the method as HEAD, so the length is that of "HEAD /audit", 11 bytes, and not
  // the 10 of "GET /audit".
  EXPECT_EQ(head.header("content-length").value_or(""), std::to_string(std::string("HEAD /audit").size()));
  // The connection is still usable, so no body bytes were sent after the head.
  c.send_raw("GET /audit HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\n\r\n");
  // Stray body bytes from the HEAD answer would sit in front of this status line and spoil the
  // parse.
  auto get = c.read_answer();
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "GET /audit");
}

TEST_F(RouterTest, KeepAliveServesSeveralRequests) {
  HttpConnection c(port_);
  for (int i = 0; i < 5; ++i) {
    // Each round asks for a different id, so an answer that belongs to another request would show:
    // round 3 must give "GET /servers/3 id=3 id#3".
    c.send_raw("GET /servers/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nCookie: session=ok\r\n\r\n");
    auto a = c.read_answer();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "GET /servers/" + std::to_string(i) + " id=" + std::to_string(i) + " id#" + std::to_string(i));
  }
  // Two pipelined requests in one write are answered in order.
  c.send_raw("GET /login HTTP/1.1\r\nHost: x\r\n\r\nGET /audit HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_answer().body, "GET /login");
  // The 303 tells this answer from the first and so proves the order. It also shows that the
  // session is judged per request: the cookie sent five times earlier on this connection does not
  // carry over.
  EXPECT_EQ(c.read_answer().status, 303);
}

// The no_store column follows the path, not the status: the 303, 400 and 405 on protected paths
// carry it, while the 404, the 500 and the public page do not.
TEST_F(RouterTest, EveryAnswerCarriesTheSecurityHeadersAndSignedInPagesAreNotStored) {
  // Hides the Case declared at namespace level for the rest of this test.
  struct Case {
    std::string method, path;
    bool signed_in;
    int status;
    bool no_store;
  };
  const std::vector<Case> cases = {
      {"GET", "/login", false, 200, false},   {"GET", "/nowhere", false, 404, false},
      {"GET", "/audit", false, 303, true},    {"GET", "/audit", true, 200, true},
      {"GET", "/servers/1/groups/g/members", true, 200, true},
      {"DELETE", "/audit", true, 405, true},  {"GET", "/servers/abc", true, 400, true},
      {"GET", "/boom", false, 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = send(c.method, c.path, c.signed_in);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("x-frame-options").value_or(""), "DENY");
    EXPECT_EQ(a.header("content-security-policy").value_or(""), "frame-ancestors 'none'");
    EXPECT_EQ(a.header("x-content-type-options").value_or(""), "nosniff");
    EXPECT_EQ(a.header("referrer-policy").value_or(""), "same-origin");
    // For rows without no_store the header must be absent or empty, so a blanket no-store on
    // public pages would fail here.
    EXPECT_EQ(a.header("cache-control").value_or(""), c.no_store ? "no-store" : "");
  }
  // The server's own answers too.
  HttpConnection c(port_);
  // A single field name of 70 * 1024 = 71,680 bytes makes the head too large, so the request is
  // refused although /login itself would answer 200.
  c.send_raw("GET /login HTTP/1.1\r\nHost: x\r\n" + std::string(70 * 1024, 'a') + ": b\r\n\r\n");
  auto a = c.read_answer();
  EXPECT_EQ(a.status, 431);
  EXPECT_EQ(a.header("x-frame-options").value_or(""), "DENY");
}

// The 403 takes the place of whatever the request would otherwise get: 404 on /nowhere, and the
// guard's 303 on /servers/new without a session. A POST that carries neither Sec-Fetch-Site nor
// Origin is let through.
TEST_F(RouterTest, CrossSitePostsAreRefusedBeforeAnythingElse) {
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool signed_in;
    int status;
  };
  // The Origin rows name the server's own address with port 1: a differing port alone makes the
  // origin foreign. "same-site" is refused just like "cross-site"; "same-origin" passes.
  const std::vector<Case> cases = {
      {"/login", {{"Sec-Fetch-Site", "cross-site"}}, false, 403},
      {"/login", {{"Sec-Fetch-Site", "same-site"}}, false, 403},
      {"/login", {{"Origin", "http://127.0.0.1:1"}}, false, 403},
      {"/servers/new", {{"Origin", "http://127.0.0.1:1"}}, false, 403},  // before the guard
      {"/servers/new", {{"Sec-Fetch-Site", "same-site"}}, true, 403},
      {"/nowhere", {{"Sec-Fetch-Site", "cross-site"}}, true, 403},
      {"/login", {{"Sec-Fetch-Site", "same-origin"}}, false, 200},
      {"/login", {}, false, 200},
      {"/servers/new", {{"Sec-Fetch-Site", "same-origin"}}, true, 200},
  };
  for (const auto& c : cases) {
    // One row has no headers, so the first may be read only after the empty check.
    SCOPED_TRACE(c.path + (c.headers.empty() ? "" : " " + c.headers[0].first + ": " + c.headers[0].second));
    HttpRequest r;
    r.method = "POST";
    r.path = c.path;
    r.headers = c.headers;
    if (c.signed_in) r.headers.emplace_back("Cookie", "session=ok");
    r.headers.emplace_back("Content-Type", kForm);
    // Each form route gets a body it accepts. With an incomplete one, the rows that expect 200
    // would end in 422 and say nothing about the origin check.
    r.body = c.path == "/login" ? "username=a&password=b" : kFullServer;
    auto a = dorvane::test::http(port_, r);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 403) EXPECT_EQ(a.body, "Cross-site requests are not allowed");
  }
  // Same-origin by Origin and Host: the test client sends Host 127.0.0.1:<port>.
  HttpConnection c(port_);
  // Origin and Host must agree in host and port, and the port is known only at run time, so both
  // are built from port_. The Content-Length of 21 counts "username=a&password=b" and must change
  // with it.
  c.send_raw("POST /login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nOrigin: http://127.0.0.1:" +
             std::to_string(port_) + "\r\nContent-Type: " + kForm + "\r\nContent-Length: 21\r\n\r\nusername=a&password=b");
  EXPECT_EQ(c.read_answer().status, 200);
}

TEST_F(RouterTest, AHandlerThatThrowsGivesAnEmpty500AndTheServerGoesOn) {
  auto a = send("GET", "/boom", false);
  EXPECT_EQ(a.status, 500);
  // The text of the exception, "the handler broke", must not reach the client.
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(send("GET", "/login", false).status, 200);
}

TEST_F(RouterTest, Http2PrefaceIsClosedUnanswered) {
  HttpConnection c(port_);
  c.send_raw(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  auto a = c.read_answer();
  EXPECT_TRUE(a.closed);
  // Status 0 is what the client reports when the connection ends before any answer has come.
  EXPECT_EQ(a.status, 0);
}

TEST_F(RouterTest, BodyLimits) {
  // A body over 2 MiB on a form route: 413 and the connection is closed.
  std::string big(3 * 1024 * 1024, 'a');
  // The other required fields are missing too, yet 413 is expected and not 422: the size is
  // refused before the fields are decoded.
  auto a = send("POST", "/servers/new", true, "name=" + big, kForm);
  EXPECT_EQ(a.status, 413);
  // Searching from position 0 matches at the very start or not at all, so this checks the prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(a.body.rfind("Failed to buffer the request body: ", 0), 0u);
  // Without a session the guard still answers first.
  auto b = send("POST", "/servers/new", false, "name=" + big, kForm);
  // The same oversized body gives 303 here, so its size does not matter until the guard has let
  // the request pass.
  EXPECT_EQ(b.status, 303);
  // A body that is broken off: the server gives up on that connection and keeps serving others.
  {
    HttpConnection c(port_);
    // Announces 100 bytes and sends 10. Shutting down just the sending side then tells the server
    // that the other 90 will not come, while the client can still read an answer.
    c.send_raw("POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: " + kForm + "\r\nContent-Length: 100\r\n\r\nusername=a");
    ::shutdown(c.fd(), SHUT_WR);
    auto broken = c.read_answer();
    // Either outcome is accepted, since what matters is that the server does not wait on; the
    // request after this block shows that others are still served.
    EXPECT_TRUE(broken.closed || broken.status == 400);
  }
  EXPECT_EQ(send("GET", "/login", false).status, 200);
}

TEST_F(RouterTest, MalformedRequestsDoNotStopTheServer) {
  // The last entry is built with its length, 7 bytes, because it starts with a zero byte: taken as
  // a plain C string it would be empty.
  for (const std::string& raw : std::vector<std::string>{"GARBAGE\r\n\r\n", "GET / HTTP/9\r\n\r\n", "GET /login HTTP/1.1\r\nBad Header\r\n\r\n",
                                std::string("\x00\x01\x02\r\n\r\n", 7)}) {
    HttpConnection c(port_);
    c.send_raw(raw);
    auto a = c.read_answer();
    EXPECT_TRUE(a.closed || a.status == 400);
  }
  // A well-formed request after all the broken ones is the real check: none of them may have taken
  // the server down.
  EXPECT_EQ(send("GET", "/login", false).status, 200);
}

}  // namespace

namespace {

// The duration ends up in Retry-After as whole seconds. The 5 here and the 7 in the next handler
// differ, as do the statuses, so a mix-up between the two routes would show.
asio::awaitable<Response> busy(RequestContext&) {
  co_return Response::refused(503, "Too busy, come back", std::chrono::seconds(5));
}
asio::awaitable<Response> slow_down(RequestContext&) {
  co_return Response::refused(429, "Slow down", std::chrono::seconds(7));
}

// A refusal is its plain text with Retry-After without a refusal page, and the page with the
// same status and Retry-After with one: the signed-in one on a protected route.
TEST(RouterRefusals, ARefusalBecomesThePageTheRouterWasGiven) {
  // Runs the same requests twice, each time with a new router and server, so the pass with a page
  // cannot affect the one without.
  for (bool with_page : {false, true}) {
    SCOPED_TRACE(with_page);
    auto router = std::make_shared<Router>();
    router->set_guard(dorvane::web::testing::cookie_guard());
    router->add(Access::Public, Method::Get, "/busy", busy);
    router->add(Access::Protected, Method::Get, "/slow", slow_down);
    router->add(Access::Public, Method::Get, "/plain", echo);
    if (with_page) {
      // The callback supplies just the page and sets neither status nor Retry-After. The checks
      // below expect 503 or 429 and the original delay all the same, so the router has to carry
      // them over from the refusal.
      router->set_refusal_page([](int status, std::string_view text, bool signed_in) {
        // The text arrives as a string_view and is copied into a std::string so that it can be
        // joined with +.
        return Response::html("<p>" + std::to_string(status) + " " + std::string(text) +
                              (signed_in ? " signed in" : " public") + "</p>");
      });
    }
    dorvane::test::ServedRouter server(router);
    struct Case {
      std::string path;
      bool signed_in;
      int status;
      std::string retry_after, text, page;
    };
    // The second row sends a session to a public route and still expects "public": the flag given
    // to the page follows the route's access, not the cookie.
    for (const Case& c : std::vector<Case>{
             {"/busy", false, 503, "5", "Too busy, come back", "<p>503 Too busy, come back public</p>"},
             {"/busy", true, 503, "5", "Too busy, come back", "<p>503 Too busy, come back public</p>"},
             {"/slow", true, 429, "7", "Slow down", "<p>429 Slow down signed in</p>"},
         }) {
      SCOPED_TRACE(c.path);
      // The last argument is the value of the session cookie; an empty one stands for a client
      // that is not signed in.
      HttpAnswer a = dorvane::test::http_get(server.port(), c.path, c.signed_in ? "ok" : "");
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.header("retry-after").value_or(""), c.retry_after);
      // Status and Retry-After are the same in both passes; only the body, and the content type
      // with it, depends on whether a page was set.
      EXPECT_EQ(a.body, with_page ? c.page : c.text);
      EXPECT_EQ(a.header("content-type").value_or(""),
                with_page ? "text/html; charset=utf-8" : "text/plain; charset=utf-8");
    }
    // Other answers are left alone.
    HttpAnswer plain = dorvane::test::http_get(server.port(), "/plain");
    // An ordinary 200 keeps its own body in both passes, even with a refusal page in place, and
    // gains no Retry-After.
    EXPECT_EQ(plain.body, "GET /plain");
    EXPECT_FALSE(plain.header("retry-after"));
  }
}

}  // namespace
