// The session guard, its share of directory pages per session, and the acting administrator,
// over HTTP against a running dorvane.
#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <memory>
#include <thread>

#include "secrets/crypto.hpp"
#include "support/app_process.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/http_client.hpp"

using namespace dorvane::test;

namespace {

// GET / with exactly these header lines after the Host line.
HttpAnswer get_with_headers(uint16_t port, const std::string& path, const std::vector<std::string>& lines) {
  HttpConnection c(port);
  std::string raw = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& l : lines) raw += l + "\r\n";
  raw += "\r\n";
  c.send_raw(raw);
  return c.read_answer();
}

void expect_to_login(const HttpAnswer& a) {
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header("location"), "/login");
  EXPECT_EQ(a.body, "");
}

// The actor of a change made with this cookie, as the audit log records it.
std::string actor_of_change(RunningApp& app, const std::string& token) {
  auto r = http_post_form(app.port(), "/servers/new",
                          form_body({{"name", "probe"}, {"ldap_url", "ldap://x"}, {"bind_dn", ""}, {"bind_password", ""}}),
                          token);
  EXPECT_EQ(r.status, 303);
  auto rows = app.query("SELECT actor FROM audit_log ORDER BY id DESC LIMIT 1");
  return rows.empty() ? std::string("(no row)") : rows[0][0].value_or("(null)");
}

TEST(Guard, OnlyAKnownTokenInTheFirstCookieHeaderPasses) {
  RunningApp app;
  std::string token = app.sign_in();
  ASSERT_FALSE(token.empty());
  struct Case {
    std::string label;
    std::vector<std::string> headers;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"no cookie", {}, false},
      {"unknown token", {"Cookie: session=0f6c1a2e-1111-4222-8333-444455556666"}, false},
      {"empty token", {"Cookie: session="}, false},
      {"the stored hash itself", {"Cookie: session=" + dorvane::secrets::sha256_hex(token)}, false},
      {"token in a second Cookie header", {"Cookie: theme=dark", "Cookie: session=" + token}, false},
      {"another cookie holding a byte above 0x7E", {"Cookie: session=" + token + "; x=\xC3\xA9"}, true},
      {"a UTF-8 cookie of another application first", {"Cookie: lang=\xC3\xA9; session=" + token}, true},
      {"the session piece itself holding a byte above 0x7E", {"Cookie: session=" + token + "\xC3\xA9"}, false},
      {"first session piece unknown", {"Cookie: session=nope; session=" + token}, false},
      {"capital S", {"Cookie: Session=" + token}, false},
      {"valid", {"Cookie: session=" + token}, true},
      {"valid after another cookie", {"Cookie: theme=dark; session=" + token}, true},
      {"valid, cookie header in lower case", {"cookie: session=" + token}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = get_with_headers(app.port(), "/", c.headers);
    if (c.admitted) {
      EXPECT_EQ(a.status, 200);
      EXPECT_NE(a.body.find("DC Servers"), std::string::npos);
    } else {
      expect_to_login(a);
    }
  }
}

TEST(Guard, RunsBeforeTheRoutersOwnAnswers) {
  RunningApp app;
  std::string token = app.sign_in();
  ASSERT_FALSE(token.empty());

  HttpRequest del;
  del.method = "DELETE";
  del.path = "/audit";
  expect_to_login(http(app.port(), del));
  del.cookie = token;
  auto allowed = http(app.port(), del);
  EXPECT_EQ(allowed.status, 405);
  EXPECT_EQ(allowed.header("allow"), "GET,HEAD");

  expect_to_login(http_get(app.port(), "/servers/abc"));
  EXPECT_EQ(http_get(app.port(), "/servers/abc", token).status, 400);

  // A form that is missing a field, or is not a form at all.
  expect_to_login(http_post_form(app.port(), "/servers/new", "name=x"));
  EXPECT_EQ(http_post_form(app.port(), "/servers/new", "name=x", token).status, 422);
  HttpRequest json;
  json.method = "POST";
  json.path = "/servers/new";
  json.headers = {{"Content-Type", "application/json"}};
  json.body = "{}";
  expect_to_login(http(app.port(), json));
  json.cookie = token;
  EXPECT_EQ(http(app.port(), json).status, 415);

  // Log-out without a session is the guard's redirect, without the clearing cookie.
  auto out = http_post_form(app.port(), "/logout", "");
  expect_to_login(out);
  EXPECT_FALSE(out.header("set-cookie"));

  // Unknown paths never meet the guard; the public pages need no session.
  EXPECT_EQ(http_get(app.port(), "/audit/").status, 404);
  EXPECT_EQ(http_get(app.port(), "/login").status, 200);
  HttpRequest put;
  put.method = "PUT";
  put.path = "/login";
  EXPECT_EQ(http(app.port(), put).status, 405);
  EXPECT_EQ(app.query("SELECT COUNT(*) FROM audit_log")[0][0], "0");
}

bool eventually(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// An administrator with eight pages of a directory server under way (one that never answers),
// over two sessions, has the next ones wait in order; past 32 waiting the next one is refused at
// once, GET or POST, with no directory call and no audit row, and the refusals are logged in
// counted lines; the administrator's other pages, and another administrator's directory pages,
// go on; once the pages are answered (the directory hangs up), the waiting ones have their
// places in turn.
TEST(Guard, AnAdministratorHasAtMostEightDirectoryPagesUnderWayAndThirtyTwoWaiting) {
  dorvane::test::FakeLdapServer silent{dorvane::test::FakeLdapServer::NeverAnswers{}};
  RunningApp app({{"DORVANE_LDAP_OPERATION_TIMEOUT_MS", std::string("4000")}, {"NO_COLOR", std::string("1")}});
  std::string token = app.sign_in();
  std::string second = app.sign_in();  // the same administrator's other session
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(http_post_form(app.port(), "/settings/admins/new",
                           form_body({{"username", "bob"}, {"password", "bobs-password-1"},
                                      {"confirm_password", "bobs-password-1"}}),
                           token)
                .status,
            303);
  std::string other = app.sign_in("bob", "bobs-password-1");
  ASSERT_FALSE(other.empty());
  ASSERT_EQ(http_post_form(app.port(), "/servers/new",
                           form_body({{"name", "silent"},
                                      {"ldap_url", "ldap://127.0.0.1:" + std::to_string(silent.port())},
                                      {"bind_dn", "CN=x"},
                                      {"bind_password", "x"},
                                      {"skip_tls", "on"}}),
                           token)
                .status,
            303);
  const std::string base = "/servers/" + *app.query("SELECT MAX(id) FROM servers")[0][0];
  const std::string audit_rows = "SELECT COUNT(*) FROM audit_log";
  auto rows_before = app.query(audit_rows);

  auto page = [&](const std::string& path, const std::string& cookie) {
    auto c = std::make_unique<HttpConnection>(app.port());
    c->send_raw("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session=" + cookie + "\r\n\r\n");
    return c;
  };
  std::vector<std::unique_ptr<HttpConnection>> under_way, waiting;
  for (int i = 0; i < 8; ++i) under_way.push_back(page(base + "/users", i % 2 == 0 ? token : second));
  ASSERT_TRUE(eventually([&] { return silent.connections() == 8; })) << silent.connections();
  for (int i = 0; i < 32; ++i) waiting.push_back(page(base + "/groups", i % 2 == 0 ? token : second));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(silent.connections(), 8);  // the waiting ones have not reached the directory

  struct Case {
    std::string method, path, body, cookie;
  };
  const std::vector<Case> refused = {
      {"GET", base + "/users", "", token},
      {"GET", base + "/groups", "", second},
      {"HEAD", base + "/health", "", token},
      {"POST", base + "/users/new", "name=x", second},
      {"POST", base + "/users/someone/delete", "", token},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpRequest r;
    r.method = c.method;
    r.path = c.path;
    r.cookie = c.cookie;
    r.form = c.method == "POST";
    r.body = c.body;
    auto t = std::chrono::steady_clock::now();
    HttpAnswer a;
    if (c.method == "HEAD") {
      HttpConnection conn(app.port());
      conn.send_raw("HEAD " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session=" + c.cookie + "\r\n\r\n");
      a = conn.read_answer(true);
    } else {
      a = http(app.port(), r);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(2));  // at once, not at the deadline
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.header("retry-after").value_or(""), "5");
    // A page of the signed-in layout, its text the alert, with a way back.
    if (c.method != "HEAD") {
      EXPECT_NE(a.body.find("<div class=\"alert alert-warning\" role=\"alert\"><i class=\"bi bi-hourglass-split\"></i> "
                            "Too many pages under way for this administrator</div>"),
                std::string::npos)
          << a.body;
      EXPECT_NE(a.body.find("action=\"/logout\""), std::string::npos);
      EXPECT_NE(a.body.find("href=\"/\""), std::string::npos);
    }
  }
  // The pages that talk to no directory server are not counted.
  EXPECT_EQ(http_get(app.port(), "/", token).status, 200);
  EXPECT_EQ(http_get(app.port(), base, second).status, 200);
  EXPECT_EQ(http_get(app.port(), "/audit", token).status, 200);
  EXPECT_EQ(silent.connections(), 8);  // nothing refused reached the directory server
  EXPECT_EQ(app.query(audit_rows), rows_before);
  // The first refusal has its line at once; the next ones within the interval are counted.
  const std::string first_line =
      " warning Dorvane::pages: Page refused from 127.0.0.1: too many pages under way for this administrator\n";
  std::string log = app.stdout_text();
  auto at = log.find(first_line);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(first_line, at + 1), std::string::npos) << log;

  // Another administrator has their own share.
  auto bobs = page(base + "/users", other);
  EXPECT_TRUE(eventually([&] { return silent.connections() == 9; })) << silent.connections();

  // Each page is answered once its directory has gone and hands its place to the next waiting
  // one, which is answered in turn.
  silent.hang_up();
  for (auto& c : under_way) EXPECT_EQ(c->read_answer().status, 200);
  EXPECT_EQ(bobs->read_answer().status, 200);
  for (auto& c : waiting) EXPECT_EQ(c->read_answer().status, 200);
}

TEST(Guard, TheActorIsTheSessionsNameOrUnknown) {
  RunningApp app;
  std::string token = app.sign_in("alice", "correct-horse-1");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(actor_of_change(app, token), "alice");

  // Rows written before the username column existed (NULL) are admitted, with no actor;
  // an empty stored name is an empty actor.
  std::string legacy = "11111111-2222-4333-8444-555555555555";
  std::string empty = "66666666-7777-4888-9999-000000000000";
  app.query("INSERT INTO sessions (token, created_at, username) VALUES ('" + dorvane::secrets::sha256_hex(legacy) +
            "', 0, NULL); INSERT INTO sessions (token, created_at, username) VALUES ('" +
            dorvane::secrets::sha256_hex(empty) + "', 0, '')");
  EXPECT_EQ(http_get(app.port(), "/", legacy).status, 200);
  EXPECT_EQ(actor_of_change(app, legacy), "unknown");
  EXPECT_EQ(actor_of_change(app, empty), "");
}

}  // namespace
