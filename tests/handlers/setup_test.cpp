// First-run set-up over HTTP: the two phases, the checks, and exactly one first administrator.
#include <gtest/gtest.h>

#include <thread>

#include "support/app_process.hpp"
#include "support/html.hpp"
#include "support/http_client.hpp"

using namespace dorvane::test;

namespace {

// No session token is sent, as nobody can be signed in before the first account exists.
HttpAnswer post_setup(uint16_t port, const std::string& user, const std::string& pw, const std::string& confirm) {
  return http_post_form(port, "/setup", form_body({{"username", user}, {"password", pw}, {"confirm_password", confirm}}));
}

// Besides the status and target, this also requires an empty body.
void expect_redirect(const HttpAnswer& a, const std::string& to) {
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header("location"), to);
  EXPECT_EQ(a.body, "");
}

std::string user_count(RunningApp& app) { return app.query("SELECT COUNT(*) FROM users")[0][0].value_or(""); }

TEST(Setup, FirstRunLeadsToTheSetupPage) {
  RunningApp app;
  // With no account yet, a visitor is led in two steps, from "/" to "/login" and from there to
  // "/setup".
  expect_redirect(http_get(app.port(), "/"), "/login");
  expect_redirect(http_get(app.port(), "/login"), "/setup");
  auto page = http_get(app.port(), "/setup");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  for (const char* text : {"<title>Setup - Dorvane</title>", "Initial Setup", "Create Admin Account", "Create Account",
                           "Minimum 8 characters", "action=\"/setup\"", "name=\"confirm_password\""})
    EXPECT_NE(page.body.find(text), std::string::npos) << text;
  EXPECT_EQ(page.body.find("alert-danger"), std::string::npos);
}

TEST(Setup, ChecksComeInTheirOrderAndChangeNothing) {
  RunningApp app;
  // The user name comes last and has a default, so the rows about passwords can leave it out.
  struct Case {
    std::string password, confirm, message;
    std::string username = "admin";
  };
  // 35 two-byte characters are 70 bytes, over the limit of 64 only when bytes are counted.
  const std::string nonascii70 = [] {
    std::string s;
    for (int i = 0; i < 35; ++i) s += "\xC3\xA9";
    return s;
  }();
  // The name rule of the settings page, with its texts, comes before the password checks.
  const std::vector<Case> cases = {
      {"short", "shorter", "Username is required.", ""},
      {"long-enough-1", "long-enough-1", "Username is required.", " \t\n"},
      {"long-enough-1", "long-enough-1", "Username is required.", "\xE3\x80\x80"},  // an ideographic space
      {"long-enough-1", "long-enough-1", "Username must be 64 characters or fewer.", std::string(65, 'a')},
      {"long-enough-1", "long-enough-1", "Username must be 64 characters or fewer.", nonascii70},
      {"short", "shorter", "Usernames may contain letters, digits, and . _ - @ only.", "bad name"},
      {"long-enough-1", "long-enough-1", "Usernames may contain letters, digits, and . _ - @ only.", "bang!"},
      {"long-enough-1", "long-enough-1", "Usernames may contain letters, digits, and . _ - @ only.", "caf\xC3\xA9"},
      {"short", "shorter", "Passwords do not match"},  // the match comes before the length
      {"long-enough-1", "long-enough-2", "Passwords do not match"},
      {"1234567", "1234567", "Password must be at least 8 characters"},
      {"", "", "Password must be at least 8 characters"},
      {std::string(1025, 'p'), std::string(1025, 'p'), "Password must be at most 1024 characters"},
      {std::string(1025, 'p'), std::string(1024, 'p'), "Passwords do not match"},
      {std::string("abcd\0efgh", 9), std::string("abcd\0efgh", 9), "Password must not contain a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " [" + c.username + "]");
    auto a = post_setup(app.port(), c.username, c.password, c.confirm);
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("<i class=\"bi bi-exclamation-circle\"></i> " + html_escape(c.message) + "</div>"),
              std::string::npos);
    // Checked after each case, because one account made by mistake would close set-up and turn the
    // remaining answers into redirects.
    EXPECT_EQ(user_count(app), "0");
  }
}

TEST(Setup, CreatesTheFirstAdministratorThenClosesForGood) {
  RunningApp app;
  // Four two-byte characters are eight bytes, which is long enough; the name is stored without
  // the white space around it, as the settings page stores one.
  std::string pw = "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F";
  expect_redirect(post_setup(app.port(), " \tfirst.admin@corp \n", pw, pw), "/login");
  auto rows = app.query("SELECT username, password_hash FROM users");
  // An ASSERT, since the lines below read rows[0] and must not run without it.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "first.admin@corp");
  // This is the bcrypt form with cost 12: 7 characters of prefix, 22 of salt and 31 of hash make
  // the 60 checked next.
  EXPECT_EQ(rows[0][1]->substr(0, 7), "$2b$12$");
  EXPECT_EQ(rows[0][1]->size(), 60u);
  EXPECT_EQ(app.query("SELECT COUNT(*) FROM sessions")[0][0], "0");  // set-up opens no session

  expect_redirect(http_get(app.port(), "/setup"), "/login");
  // The values are valid on purpose, so the redirect can come only from set-up being closed and
  // not from a failed check.
  expect_redirect(post_setup(app.port(), "intruder", "long-enough-1", "long-enough-1"), "/login");
  EXPECT_EQ(user_count(app), "1");
  // The log-in page now shows itself; with no account it redirected to set-up.
  EXPECT_EQ(http_get(app.port(), "/login").status, 200);
  // Log-in takes the name exactly as typed: with the blanks it names no account.
  auto wrong = http_post_form(app.port(), "/login", form_body({{"username", " first.admin@corp "}, {"password", pw}}));
  EXPECT_EQ(wrong.status, 200);
  auto right = http_post_form(app.port(), "/login", form_body({{"username", "first.admin@corp"}, {"password", pw}}));
  EXPECT_EQ(right.status, 303);
  EXPECT_EQ(app.query("SELECT COUNT(*) FROM audit_log")[0][0], "0");  // set-up and log-in are not audited
}

// The longest name and password that set-up takes, every byte of them percent-encoded, still
// fit in a log-in form: whatever set-up accepts can be signed in with.
TEST(Setup, TheLongestAccountThatCanBeMadeCanSignIn) {
  RunningApp app;
  std::string name(64, '@');  // "@" is percent-encoded
  std::string pw(1024, '%');
  // Eight characters replace eight, so the length stays 1024. Among them are "&", "=" and "+",
  // which have a meaning in a form body and would split or change the password if sent unencoded.
  pw.replace(0, 8, "&=+ #?@%");
  expect_redirect(post_setup(app.port(), name, pw, pw), "/login");
  EXPECT_EQ(user_count(app), "1");
  auto in = http_post_form(app.port(), "/login", form_body({{"username", name}, {"password", pw}}));
  EXPECT_EQ(in.status, 303);
  EXPECT_TRUE(in.header("set-cookie"));
}

TEST(Setup, ConcurrentSetupsCreateExactlyOneAdministrator) {
  RunningApp app;
  constexpr int kN = 6;
  // Sized before the threads start, so each one writes its own element without a lock; the joins
  // come before the first read. The names differ, so a clash of user names cannot be what stops
  // the other five: the look for an existing account and the insert must act as one step.
  std::vector<HttpAnswer> answers(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i)
    threads.emplace_back([&, i] { answers[i] = post_setup(app.port(), "admin" + std::to_string(i), "long-enough-1", "long-enough-1"); });
  for (auto& t : threads) t.join();
  // The requests that lose the race get the same redirect as the winner, not an error.
  for (const auto& a : answers) expect_redirect(a, "/login");
  EXPECT_EQ(user_count(app), "1");
}

TEST(Setup, FailsClosedWhenTheAccountsCannotBeRead) {
  RunningApp app;
  app.query("ALTER TABLE users RENAME TO users_away");
  // Both requests run before the loop body, the GET first. Neither may take a failed read for "no
  // accounts yet", or the POST could create an administrator beside existing ones.
  for (const auto& a : {http_get(app.port(), "/setup"), post_setup(app.port(), "admin", "long-enough-1", "long-enough-1")}) {
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("Could not check for existing administrators: "), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("Create Admin Account"), std::string::npos);
  }
  EXPECT_EQ(app.query("SELECT COUNT(*) FROM users_away")[0][0], "0");
  // The log-in page carries on as if there were an administrator.
  EXPECT_EQ(http_get(app.port(), "/login").status, 200);
}

TEST(Setup, AFailedInsertShowsTheErrorAndRedirectsNowhere) {
  RunningApp app;
  // The trigger lets the look-up of existing accounts succeed and fails just the insert, which
  // separates this error from the one in the test above.
  app.query("CREATE TRIGGER refuse BEFORE INSERT ON users BEGIN SELECT RAISE(FAIL, 'disk on fire'); END");
  auto a = post_setup(app.port(), "admin", "long-enough-1", "long-enough-1");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("Could not create the account: "), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("disk on fire"), std::string::npos);
  EXPECT_EQ(user_count(app), "0");
  // Set-up is still open after the failure, so the administrator can try again.
  EXPECT_EQ(http_get(app.port(), "/setup").status, 200);
}

}  // namespace
