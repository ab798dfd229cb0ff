// Log-in and log-out over HTTP: the cookie texts, the stored session, and who gets in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "auth/password.hpp"
#include "secrets/crypto.hpp"
#include "support/app_process.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

using namespace dorvane::test;

namespace {

const std::string kPassword = "correct-horse-1";

HttpAnswer post_login(uint16_t port, const std::string& user, const std::string& pw, const std::string& from = "") {
  HttpRequest r;
  r.method = "POST";
  r.path = "/login";
  r.form = true;
  r.body = form_body({{"username", user}, {"password", pw}});
  r.from = from;
  return http(port, r);
}

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void expect_login_error(const HttpAnswer& a, const std::string& message, int status = 200) {
  EXPECT_EQ(a.status, status);
  EXPECT_FALSE(a.header("set-cookie"));
  EXPECT_NE(a.body.find("<title>Login - Dorvane</title>"), std::string::npos);
  EXPECT_NE(a.body.find("<i class=\"bi bi-exclamation-circle\"></i> " + message + "</div>"), std::string::npos) << a.body;
}

// One stable WARN line per failed sign-in, with the name (control bytes escaped) and the peer,
// and the same for a name with an account and one without.
TEST(Login, EachFailedSignInIsLoggedOnceWithTheNameAndThePeer) {
  RunningApp app(std::map<std::string, std::optional<std::string>>{{"NO_COLOR", "1"}});
  ASSERT_FALSE(app.sign_in().empty());
  struct Case {
    std::string user, logged;
  };
  const std::vector<Case> cases = {
      {"admin", "admin"},
      {"nobody", "nobody"},
      {"ad\nmin 2026-01-01T00:00:00Z  INFO Dorvane::auth: forged", "ad\\nmin 2026-01-01T00:00:00Z  INFO Dorvane::auth: forged"},
      {std::string("x\x1b[31my\x7f\tz"), "x\\x1b[31my\\x7f\\tz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    expect_login_error(post_login(app.port(), c.user, "wrong-password"), "Invalid username or password");
    EXPECT_NE(app.stdout_text().find(" warning Dorvane::auth: Failed sign-in from 127.0.0.1 for user '" + c.logged + "'\n"),
              std::string::npos)
        << app.stdout_text();
  }
  EXPECT_EQ(app.stdout_text().find("forged\n"), std::string::npos);
  EXPECT_EQ(app.stdout_text().find("\x1b"), std::string::npos);
}

TEST(Login, ThePage) {
  RunningApp app;
  app.sign_in();
  auto page = http_get(app.port(), "/login");
  EXPECT_EQ(page.status, 200);
  for (const char* text : {"<title>Login - Dorvane</title>", "Samba DC Management", "Sign In", "action=\"/login\"",
                           "name=\"username\"", "name=\"password\""})
    EXPECT_NE(page.body.find(text), std::string::npos) << text;
  EXPECT_EQ(page.body.find("alert-danger"), std::string::npos);
}

TEST(Login, WrongCredentialsAllGetTheSameAnswer) {
  RunningApp app;
  ASSERT_FALSE(app.sign_in("Admin", kPassword).empty());
  app.query("INSERT INTO users (username, password_hash) VALUES ('plain', 'correct-horse-1')");
  struct Case {
    std::string user, password;
  };
  const std::vector<Case> cases = {
      {"Admin", "wrong-password"}, {"nobody", kPassword},    {"admin", kPassword},  // the name in other letter case
      {"Admin ", kPassword},              {"Admin", kPassword + " "}, {"Admin", ""},
      {"Admin", kPassword + std::string("\0", 1)},
      {"plain", "correct-horse-1"},  // a stored text that is not a bcrypt hash
  };
  // Each case from an address of its own: more failures from one address make it wait.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.user + " / " + c.password);
    expect_login_error(post_login(app.port(), c.user, c.password, "127.0.3." + std::to_string(i + 1)),
                       "Invalid username or password");
  }
  EXPECT_EQ(app.query("SELECT COUNT(*) FROM sessions")[0][0], "1");  // sign_in's own
}

TEST(Login, SuccessSetsTheCookieAndStoresOnlyItsHash) {
  RunningApp app;
  app.sign_in();
  app.query("DELETE FROM sessions");
  int64_t before = now();
  auto a = post_login(app.port(), "admin", kPassword);
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header("location"), "/");
  auto cookies = a.headers_named("set-cookie");
  // The session, and the browser's device cookie beside it.
  ASSERT_EQ(cookies.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(cookies[0], m,
                               std::regex("^session=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}); "
                                          "Path=/; HttpOnly; SameSite=Strict$")))
      << cookies[0];
  EXPECT_TRUE(std::regex_match(cookies[1], std::regex("^device=61646d696e\\.[0-9a-f]{32}\\.[0-9a-f]{64}; Path=/login; "
                                                      "Max-Age=31536000; HttpOnly; SameSite=Strict$")))
      << cookies[1];
  std::string token = m[1];
  auto rows = app.query("SELECT token, created_at, username FROM sessions");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0][0], token);
  EXPECT_EQ(rows[0][0], dorvane::secrets::sha256_hex(token));
  int64_t created = std::stoll(*rows[0][1]);
  EXPECT_GE(created, before);
  EXPECT_LE(created, now());
  EXPECT_EQ(rows[0][2], "admin");
  EXPECT_EQ(http_get(app.port(), "/audit", token).status, 200);
}

TEST(Login, LogoutEndsOnlyThisSession) {
  RunningApp app;
  std::string one = app.sign_in();
  std::string two = app.sign_in();
  ASSERT_NE(one, two);
  auto out = http_post_form(app.port(), "/logout", "", one);
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("location"), "/login");
  auto cookies = out.headers_named("set-cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0], "session=; Path=/; HttpOnly; Max-Age=0");
  auto after = http_get(app.port(), "/audit", one);
  EXPECT_EQ(after.status, 303);
  EXPECT_EQ(after.header("location"), "/login");
  EXPECT_EQ(http_get(app.port(), "/audit", two).status, 200);
  auto rows = app.query("SELECT token FROM sessions");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], dorvane::secrets::sha256_hex(two));
}

TEST(Login, StoreFailuresShowAnErrorInsteadOfACookie) {
  RunningApp app;
  app.sign_in();
  app.query("CREATE TRIGGER refuse BEFORE INSERT ON sessions BEGIN SELECT RAISE(FAIL, 'no more sessions'); END");
  expect_login_error(post_login(app.port(), "admin", kPassword), "Sign-in failed because of a server error. Please try again.");
  app.query("DROP TRIGGER refuse; ALTER TABLE users RENAME TO users_away");
  expect_login_error(post_login(app.port(), "admin", kPassword), "Sign-in failed because of a server error. Please try again.");
  EXPECT_EQ(app.query("SELECT COUNT(*) FROM sessions")[0][0], "1");
  EXPECT_NE(app.stdout_text().find("Log-in could not store the session"), std::string::npos);
}

// From its 5th failure on, an address waits before its next check: a sign-in inside the wait,
// even with the right password, gets 429 and the wait in the page and in Retry-After, and the
// refusal is logged; another address is not held up meanwhile. (How the waits grow, and that
// a success forgets the failures: tests/auth/sign_in_desk_test.cpp.)
TEST(Login, AnAddressThatKeepsFailingWaits) {
  RunningApp app(std::map<std::string, std::optional<std::string>>{{"NO_COLOR", "1"}});
  ASSERT_FALSE(app.sign_in().empty());
  const std::string from = "127.0.5.1";
  const std::string wait_1s = "Too many failed sign-ins from this address. Try again in 1 second.";
  for (int i = 0; i < 4; ++i)
    expect_login_error(post_login(app.port(), "admin", "wrong-password", from), "Invalid username or password");
  // The 4th failure brings no wait: the 5th is checked at once, and it starts the wait.
  expect_login_error(post_login(app.port(), "admin", "wrong-password", from), "Invalid username or password");
  auto waiting = post_login(app.port(), "admin", kPassword, from);
  expect_login_error(waiting, wait_1s, 429);
  EXPECT_EQ(waiting.header("retry-after"), "1");
  EXPECT_EQ(post_login(app.port(), "admin", kPassword, "127.0.5.2").status, 303);  // another address

  // Each failure checked kept its line, and the refusal was logged as the others are.
  std::string log = app.stdout_text();
  std::size_t failed = 0;
  for (auto at = log.find("Failed sign-in from " + from); at != std::string::npos; at = log.find("Failed sign-in from " + from, at + 1))
    ++failed;
  EXPECT_EQ(failed, 5u);
  EXPECT_NE(log.find("Sign-in refused from " + from + ": too many failed sign-ins from this address"), std::string::npos) << log;
}

// More sign-ins at once than the password queue holds: the ones past it get 503 and a text that
// says to come back, not the server-error text.
TEST(Login, AFullPasswordQueueAnswersBusy) {
  RunningApp app;
  ASSERT_FALSE(app.sign_in().empty());
  // Three clients from each of ten addresses: an address's sign-ins beside its first one, and
  // all of them once it has signed in, queue where there are 16 places.
  constexpr int kClients = 30;
  std::atomic<int> busy{0}, signed_in{0}, other{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      for (int n = 0; n < 5 && !stop; ++n) {
        auto a = post_login(app.port(), "admin", kPassword, "127.0.6." + std::to_string(i % 10 + 1));
        if (a.status == 303) {
          ++signed_in;
        } else if (a.status == 503 && a.body.find("<title>Login - Dorvane</title>") != std::string::npos &&
                   a.body.find("<i class=\"bi bi-exclamation-circle\"></i> Sign-in is busy. Try again in a moment.</div>") !=
                       std::string::npos &&
                   a.header("retry-after") == "1") {
          ++busy;
          stop = true;
        } else {
          ++other;
        }
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_GT(busy.load(), 0);
  EXPECT_GT(signed_in.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_NE(app.stdout_text().find(": too many password checks are waiting"), std::string::npos);
}

// A browser that signed in before brings its device cookie: it is checked whatever its address
// has done, its typos make it alone wait ("from this browser"), and the cookie ends with the
// password hash it was issued under.
TEST(Login, ADeviceCookieSignsInPastItsAddressAndCountsItsOwnFailures) {
  RunningApp app;
  ASSERT_FALSE(app.sign_in().empty());
  auto sign_in_with = [&](const std::string& device, const std::string& pw, const std::string& from) {
    HttpRequest r;
    r.method = "POST";
    r.path = "/login";
    r.form = true;
    r.body = form_body({{"username", "admin"}, {"password", pw}});
    r.from = from;
    if (!device.empty()) r.headers.push_back({"Cookie", "device=" + device});
    return http(app.port(), r);
  };
  auto device_of = [](const HttpAnswer& a) {
    for (const auto& c : a.headers_named("set-cookie"))
      if (c.rfind("device=", 0) == 0) return c.substr(7, c.find(';') - 7);
    return std::string();
  };
  std::string device = device_of(post_login(app.port(), "admin", kPassword, "127.0.7.1"));
  ASSERT_FALSE(device.empty());

  // An address that failed five times waits; the browser with its cookie does not.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post_login(app.port(), "admin", "wrong", "127.0.7.2").status, 200);
  expect_login_error(post_login(app.port(), "admin", kPassword, "127.0.7.2"),
                     "Too many failed sign-ins from this address. Try again in 1 second.", 429);
  auto past = sign_in_with(device, kPassword, "127.0.7.2");
  EXPECT_EQ(past.status, 303);
  // A cookie for another name, or changed, is not one: the address's wait holds.
  std::string changed = device;
  changed.back() = changed.back() == '0' ? '1' : '0';
  EXPECT_EQ(sign_in_with(changed, kPassword, "127.0.7.2").status, 429);

  // The browser's own typos: from the fifth it waits, alone.
  device = device_of(past);
  ASSERT_FALSE(device.empty());
  for (int i = 0; i < 5; ++i) expect_login_error(sign_in_with(device, "wrong", "127.0.7.3"), "Invalid username or password");
  auto waiting = sign_in_with(device, kPassword, "127.0.7.3");
  expect_login_error(waiting, "Too many failed sign-ins from this browser. Try again in 1 second.", 429);
  EXPECT_EQ(waiting.header("retry-after"), "1");
  EXPECT_EQ(post_login(app.port(), "admin", kPassword, "127.0.7.3").status, 303);  // its address never failed
  // (That it gets in again once its wait is over: tests/auth/sign_in_desk_test.cpp.)

  // The account's hash changes (the same password, hashed anew): the cookie ends.
  auto rehashed = dorvane::auth::hash_password_blocking(kPassword);
  ASSERT_TRUE(rehashed);
  app.query("UPDATE users SET password_hash = '" + *rehashed + "' WHERE username = 'admin'");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post_login(app.port(), "admin", "wrong", "127.0.7.4").status, 200);
  expect_login_error(sign_in_with(device, kPassword, "127.0.7.4"),
                     "Too many failed sign-ins from this address. Try again in 1 second.", 429);
}

// Behind a trusted proxy every rule and log line is the client's: one client's failures make
// only that client wait, the lines name it and the proxy, and https through the proxy makes the
// cookies Secure.
TEST(Login, BehindATrustedProxyTheClientIsTheOneItNames) {
  RunningApp app(std::map<std::string, std::optional<std::string>>{{"DORVANE_TRUSTED_PROXIES", "127.0.0.1"},
                                                                    {"NO_COLOR", "1"}});
  ASSERT_FALSE(app.sign_in().empty());
  auto through_proxy = [&](const std::string& client, const std::string& pw, bool https = false) {
    HttpRequest r;
    r.method = "POST";
    r.path = "/login";
    r.form = true;
    r.body = form_body({{"username", "admin"}, {"password", pw}});
    r.from = "127.0.0.1";
    r.headers.push_back({"X-Forwarded-For", client});
    if (https) r.headers.push_back({"X-Forwarded-Proto", "https"});
    return http(app.port(), r);
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(through_proxy("192.0.2.7", "wrong").status, 200);
  auto waiting = through_proxy("192.0.2.7", kPassword);
  expect_login_error(waiting, "Too many failed sign-ins from this address. Try again in 1 second.", 429);
  // Another client behind the same proxy is not held back, and over https gets Secure cookies.
  auto other = through_proxy("192.0.2.8", kPassword, true);
  EXPECT_EQ(other.status, 303);
  auto cookies = other.headers_named("set-cookie");
  ASSERT_EQ(cookies.size(), 2u);
  for (const auto& c : cookies) EXPECT_NE(c.find("; Secure"), std::string::npos) << c;
  std::string log = app.stdout_text();
  EXPECT_NE(log.find("Failed sign-in from 192.0.2.7 via 127.0.0.1 for user 'admin'"), std::string::npos) << log;
  EXPECT_NE(log.find("Sign-in refused from 192.0.2.7 via 127.0.0.1: too many failed sign-ins from this address"),
            std::string::npos)
      << log;
  // A peer that is not trusted has its header ignored.
  HttpRequest direct;
  direct.method = "POST";
  direct.path = "/login";
  direct.form = true;
  direct.body = form_body({{"username", "admin"}, {"password", "wrong"}});
  direct.from = "127.0.0.2";
  direct.headers.push_back({"X-Forwarded-For", "192.0.2.8"});
  EXPECT_EQ(http(app.port(), direct).status, 200);
  EXPECT_NE(app.stdout_text().find("Failed sign-in from 127.0.0.2 for user 'admin'"), std::string::npos);
}

// A list of trusted proxies that cannot be read stops the start with the reason.
TEST(Login, AnUnreadableProxyListStopsTheStart) {
  TempDir dir;
  auto r = run_process({{DORVANE_BINARY}, {{"DORVANE_TRUSTED_PROXIES", "127.0.0.1, proxy.example"}}, dir.path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Dorvane cannot start: DORVANE_TRUSTED_PROXIES: 'proxy.example' is not an address or a CIDR range\n");
}

}  // namespace
