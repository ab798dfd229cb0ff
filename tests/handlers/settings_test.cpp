// The settings page over HTTP: each check of its three forms in order, the administrator list,
// and who stays signed in after a removal or a password change.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/html.hpp"

#include "secrets/crypto.hpp"
#include "support/app_process.hpp"
#include "support/http_client.hpp"

using namespace dorvane::test;

namespace {

// This must equal the password that a bare sign_in() gives "admin", because the password tests
// below send it as the current one. At 15 characters it also passes the length checks, so a case
// that uses it gets through to the later ones.
const std::string kPassword = "correct-horse-1";
using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

// A refused form answers 200 with the settings page itself, not a redirect. The icon before the
// message and the closing tag after it pin both ends, so a longer or shorter text does not match.
// The message is escaped first because several of them quote a user name.
void expect_error_page(const HttpAnswer& a, const std::string& message) {
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("<title>Settings - Dorvane</title>"), std::string::npos);
  EXPECT_NE(a.body.find("<i class=\"bi bi-exclamation-triangle\"></i> " + dorvane::test::html_escape(message) + "</div>"), std::string::npos)
      << "wanted: " << message;
}

void expect_redirect(const HttpAnswer& a, const std::string& to) {
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header("location"), to);
}

// The row with the highest id is the newest. Callers index the columns in this order: 4 is the
// result and 5 the detail. An empty log gives an empty Row, so a comparison fails instead of
// reading past the end.
Row last_audit(RunningApp& app) {
  auto rows = app.query("SELECT actor, action, target, server_id, result, detail FROM audit_log ORDER BY id DESC LIMIT 1");
  return rows.empty() ? Row{} : rows[0];
}

// The statement has to yield at least one row, which COUNT(*) does even over an empty table. The
// number comes back as text, so callers compare it with strings such as "1".
std::string count(RunningApp& app, const std::string& sql) { return app.query(sql)[0][0].value_or(""); }

HttpAnswer add_admin(RunningApp& app, const std::string& token, const std::string& user, const std::string& pw,
                     const std::string& confirm) {
  return http_post_form(app.port(), "/settings/admins/new",
                        form_body({{"username", user}, {"password", pw}, {"confirm_password", confirm}}), token);
}

// The form names no account: the one that changes is the one the session token belongs to.
HttpAnswer change_password(RunningApp& app, const std::string& token, const std::string& current, const std::string& fresh,
                           const std::string& confirm) {
  return http_post_form(app.port(), "/settings/password",
                        form_body({{"current_password", current}, {"new_password", fresh}, {"confirm_password", confirm}}),
                        token);
}

// A session whose row has no user name (written before the column existed): the actor is "unknown".
std::string unknown_session(RunningApp& app) {
  // The sessions table holds the SHA-256 of a token, not the token. The hash goes into the row and
  // the plain value is returned, for the caller to send as its cookie.
  std::string token = "11111111-2222-4333-8444-555555555555";
  app.query("INSERT INTO sessions (token, created_at, username) VALUES ('" + dorvane::secrets::sha256_hex(token) + "', 0, NULL)");
  return token;
}

TEST(Settings, AddAdministratorChecksInOrder) {
  RunningApp app;
  std::string token = app.sign_in();
  // The target is the name expected in the audit row, which is the typed one with the white space
  // around it removed: " admin " is logged as "admin". The message is expected both on the page
  // and as the audit detail.
  struct Case {
    std::string username, password, confirm, target, message;
  };
  // 35 characters of two bytes each make 70 bytes. The limit of 64 refuses them, so it counts
  // bytes and not characters. The length answer also shows that this check runs before the one on
  // allowed characters, which would refuse the same name.
  const std::string nonascii70 = [] {
    std::string s;
    for (int i = 0; i < 35; ++i) s += "\xC3\xA9";
    return s;
  }();
  // Where a row breaks two rules, its message shows which check runs first, so keep the second
  // fault when editing one. The strings with a NUL are built with an explicit length of 9; without
  // it they would end at "abcd" and fail the minimum length instead. "ADMIN" clashes with "admin",
  // so names differing only in case count as duplicates here.
  const std::vector<Case> cases = {
      {"", kPassword, kPassword, "", "Username is required."},
      {" \t\n", kPassword, kPassword, "", "Username is required."},
      {"\xE3\x80\x80", kPassword, kPassword, "", "Username is required."},  // an ideographic space is white space too
      {std::string(65, 'a'), kPassword, kPassword, std::string(65, 'a'), "Username must be 64 characters or fewer."},
      {nonascii70, kPassword, kPassword, nonascii70, "Username must be 64 characters or fewer."},
      {"bad name", kPassword, kPassword, "bad name", "Usernames may contain letters, digits, and . _ - @ only."},
      {"bang!", kPassword, kPassword, "bang!", "Usernames may contain letters, digits, and . _ - @ only."},
      {"caf\xC3\xA9", kPassword, kPassword, "caf\xC3\xA9", "Usernames may contain letters, digits, and . _ - @ only."},
      {"bob", "12345", "different", "bob", "Password must be at least 8 characters."},  // length before match
      {"bob", kPassword, kPassword + "x", "bob", "Passwords do not match."},
      {"bob", std::string(1025, 'p'), "different", "bob", "Password must be at most 1024 characters."},
      {"bob", std::string("abcd\0efgh", 9), std::string("abcd\0efgh", 9), "bob", "Password must not contain a NUL character"},
      {"ADMIN", kPassword, kPassword, "ADMIN", "An administrator named 'ADMIN' already exists."},
      {" admin ", kPassword, kPassword, "admin", "An administrator named 'admin' already exists."},
  };
  // All cases share one running app. This works because a refused request leaves no account
  // behind, so "bob" is still free each time it comes up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " [" + c.username + "]");
    expect_error_page(add_admin(app, token, c.username, c.password, c.confirm), c.message);
    // The audit detail is the plain message, while the page carries the same text HTML-escaped.
    EXPECT_EQ(last_audit(app), (Row{"admin", "settings.admin_create", c.target, std::nullopt, "failure", c.message}));
  }
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), "1");
  // One row for each refused attempt and no more: the sign-in at the top writes none.
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_log"), std::to_string(cases.size()));
}

TEST(Settings, AddAdministrator) {
  RunningApp app;
  std::string token = app.sign_in();
  // The blanks, tab and newline around the name are dropped before it is checked and stored;
  // otherwise the character rule would refuse it. The audit row below shows the trimmed form.
  expect_redirect(add_admin(app, token, " \tbob.smith@corp \n", kPassword, kPassword), "/settings?done=created");
  EXPECT_EQ(last_audit(app), (Row{"admin", "settings.admin_create", "bob.smith@corp", std::nullopt, "success", std::nullopt}));
  // 64 bytes is the longest name accepted, the other side of the 65-byte case in the test above.
  expect_redirect(add_admin(app, token, std::string(64, 'z'), kPassword, kPassword), "/settings?done=created");
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), "3");
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM sessions"), "1");  // the new accounts get no session
  auto page = http_get(app.port(), "/settings?done=created", token);
  EXPECT_NE(page.body.find("<i class=\"bi bi-check-circle\"></i> Administrator added.</div>"), std::string::npos);
  // The new administrator can sign in with exactly that name.
  EXPECT_EQ(http_post_form(app.port(), "/login", form_body({{"username", "bob.smith@corp"}, {"password", kPassword}})).status, 303);
  // The longest password that can be set, every byte percent-encoded, still signs in.
  const std::string longest(1024, '%');
  // Percent-encoding turns each byte into three, so this password alone takes 3072 bytes in the
  // form. A body limit on the log-in route has to leave room for that.
  expect_redirect(add_admin(app, token, "carol", longest, longest), "/settings?done=created");
  EXPECT_EQ(http_post_form(app.port(), "/login", form_body({{"username", "carol"}, {"password", longest}})).status, 303);
}

TEST(Settings, TheListAndItsNotices) {
  RunningApp app;
  // On a fresh app this makes "mike" the sole account, with no "admin" beside him. That is why the
  // badge reads 4 after three more are added.
  std::string token = app.sign_in("mike", kPassword);
  auto page = http_get(app.port(), "/settings", token);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Signed in as <span class=\"fw-semibold\">mike</span>."), std::string::npos);
  EXPECT_NE(page.body.find("Dorvane sign-in accounts — not domain users"), std::string::npos);
  EXPECT_NE(page.body.find("minlength=\"8\""), std::string::npos);
  EXPECT_NE(page.body.find("At least 8 characters."), std::string::npos);
  EXPECT_NE(page.body.find("<span class=\"badge bg-primary\">you</span>"), std::string::npos);
  // The needle joins the end of the class to the data attribute, as a row's form writes them, so
  // the class name elsewhere on the page would not count as a button.
  EXPECT_EQ(page.body.find("js-delete-admin\" data-admin"), std::string::npos);  // the only one: no delete button

  // The names are picked so that byte order would be wrong: "Z" is 0x5A and "a" is 0x61, so a
  // plain comparison would put Zed first.
  for (const char* name : {"Zed", "anna", "b.o-b@x"}) expect_redirect(add_admin(app, token, name, kPassword, kPassword), "/settings?done=created");
  page = http_get(app.port(), "/settings", token);
  EXPECT_NE(page.body.find("Administrators <span class=\"badge bg-secondary\">4</span>"), std::string::npos);
  // Case-insensitive order: anna, b.o-b@x, mike, Zed.
  std::vector<size_t> at;
  // The icon markup before the name keeps the search inside the list. A bare "mike" would be found
  // earlier, in the "Signed in as" line.
  for (const char* name : {"anna", "b.o-b@x", "mike", "Zed"}) at.push_back(page.body.find(std::string("bi-person\"></i> ") + name));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  // npos is the largest size_t, so a missing last name would still leave the positions sorted.
  // This check catches that.
  EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0);
  // A delete form on every row but one's own, the name percent-encoded in the path.
  EXPECT_NE(page.body.find("action=\"/settings/admins/b%2Eo%2Db%40x/delete\" class=\"m-0 js-delete-admin\" data-admin=\"b.o-b@x\""),
            std::string::npos);
  EXPECT_NE(page.body.find("action=\"/settings/admins/Zed/delete\""), std::string::npos);
  EXPECT_EQ(page.body.find("action=\"/settings/admins/mike/delete\""), std::string::npos);
  // The question is put together in the browser, so the test looks for the script expression and
  // not for a finished sentence.
  EXPECT_NE(page.body.find("'Remove administrator ' + name + '? They will be signed out immediately.'"), std::string::npos);

  const std::vector<std::pair<std::string, std::string>> notices = {
      {"created", "Administrator added."},
      {"deleted", "Administrator removed and signed out."},
      {"password", "Password changed. Your other sessions have been signed out."},
  };
  for (const auto& [done, text] : notices) {
    auto p = http_get(app.port(), "/settings?done=" + done, token);
    EXPECT_NE(p.body.find("<i class=\"bi bi-check-circle\"></i> " + text + "</div>"), std::string::npos) << done;
  }
  // Codes are matched exactly and with their case. An unknown or empty one still gives a page,
  // just without a notice.
  for (const char* q : {"?done=Created", "?done=", "?done=other", "?x=1", ""})
    EXPECT_EQ(http_get(app.port(), std::string("/settings") + q, token).body.find("alert-success"), std::string::npos) << q;
  // A repeated parameter is refused outright, not settled by taking the first or last value.
  // Comparing rfind from position 0 with 0 tests for a prefix, so the rest of the error text is
  // left open.
  auto bad = http_get(app.port(), "/settings?done=a&done=b", token);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.rfind("Failed to deserialize query string: ", 0), 0u);
}

TEST(Settings, DeleteAdministratorChecksInOrder) {
  RunningApp app;
  std::string token = app.sign_in();
  expect_redirect(add_admin(app, token, "bob", kPassword, kPassword), "/settings?done=created");
  struct Case {
    std::string path_name, target, message;
  };
  // Deleting compares names with their case, unlike adding: "ADMIN" is neither the signed-in
  // account nor an existing one, although it could not be added beside "admin". "bob%20" must miss
  // although "bob" exists.
  const std::vector<Case> cases = {
      {"admin", "admin", "You cannot delete the account you are signed in as."},
      {"ADMIN", "ADMIN", "No administrator named 'ADMIN'."},
      {"nobody", "nobody", "No administrator named 'nobody'."},
      {"bob%20", "bob ", "No administrator named 'bob '."},  // decoded, not trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The body is empty because the path alone names the account to remove.
    expect_error_page(http_post_form(app.port(), "/settings/admins/" + c.path_name + "/delete", "", token), c.message);
    EXPECT_EQ(last_audit(app), (Row{"admin", "settings.admin_delete", c.target, std::nullopt, "failure", c.message}));
  }
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), "2");
}

// Accounts that cannot be read count as no row (an empty list, "no such administrator"), and
// each failed read is logged.
TEST(Settings, UnreadableAccountsCountAsNoneAndAreLogged) {
  RunningApp app;
  std::string token = app.sign_in();
  expect_redirect(add_admin(app, token, "bob", kPassword, kPassword), "/settings?done=created");
  // Renaming the table makes each read of the accounts fail but leaves the sessions table alone,
  // so the token still opens the page.
  app.query("ALTER TABLE users RENAME TO users_away");
  auto page = http_get(app.port(), "/settings", token);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Administrators <span class=\"badge bg-secondary\">0</span>"), std::string::npos);
  expect_error_page(http_post_form(app.port(), "/settings/admins/bob/delete", "", token), "No administrator named 'bob'.");
  EXPECT_EQ(last_audit(app), (Row{"admin", "settings.admin_delete", "bob", std::nullopt, "failure", "No administrator named 'bob'."}));
  auto added = add_admin(app, token, "carol", kPassword, kPassword);
  // Adding does not treat the broken table as an empty one: the database error reaches the page
  // and the attempt is audited as a failure.
  EXPECT_EQ(added.status, 200);
  EXPECT_NE(added.body.find("no such table: users"), std::string::npos);
  EXPECT_EQ(last_audit(app)[4], "failure");
  std::string log = app.stdout_text();
  EXPECT_NE(log.find("Dorvane::auth: Could not list the administrators: "), std::string::npos);
  EXPECT_NE(log.find("Dorvane::auth: Could not check whether the administrator exists: "), std::string::npos);
  // With the table back under its name, admin and bob are both there: neither the delete nor the
  // add above changed anything.
  app.query("ALTER TABLE users_away RENAME TO users");
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), "2");
}

TEST(Settings, TheLastAdministratorStays) {
  RunningApp app;
  // Called for its side effect, the account "admin"; the token is not needed.
  app.sign_in();
  std::string unknown = unknown_session(app);
  // The request has to come from the session without a name. From admin's own session the check
  // against deleting oneself would answer first, and the rule about the last administrator would
  // not be reached.
  expect_error_page(http_post_form(app.port(), "/settings/admins/admin/delete", "", unknown),
                    "At least one administrator must remain.");
  EXPECT_EQ(last_audit(app),
            (Row{"unknown", "settings.admin_delete", "admin", std::nullopt, "failure", "At least one administrator must remain."}));
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users"), "1");
}

TEST(Settings, ARemovedAdministratorIsSignedOutAtOnce) {
  RunningApp app;
  std::string token = app.sign_in();
  expect_redirect(add_admin(app, token, "b@b", kPassword, kPassword), "/settings?done=created");
  // Two sessions, so that a removal ending just one of them would be noticed below.
  std::string bob1 = app.sign_in("b@b", kPassword), bob2 = app.sign_in("b@b", kPassword);
  EXPECT_EQ(http_get(app.port(), "/", bob1).status, 200);
  expect_redirect(http_post_form(app.port(), "/settings/admins/b%40b/delete", "", token), "/settings?done=deleted");
  EXPECT_EQ(last_audit(app), (Row{"admin", "settings.admin_delete", "b@b", std::nullopt, "success", std::nullopt}));
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users WHERE username = 'b@b'"), "0");
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM sessions WHERE username = 'b@b'"), "0");
  // The old cookies are refused on their next request, with no wait for them to expire.
  for (const auto& t : {bob1, bob2}) expect_redirect(http_get(app.port(), "/", t), "/login");
  EXPECT_EQ(http_get(app.port(), "/", token).status, 200);
}

TEST(Settings, ARemovalWhoseSignOutFailsChangesNothing) {
  RunningApp app;
  std::string token = app.sign_in();
  expect_redirect(add_admin(app, token, "bob", kPassword, kPassword), "/settings?done=created");
  std::string bob = app.sign_in("bob", kPassword);
  // In SQLite, RAISE(FAIL) stops the statement but does not roll back what the transaction did
  // before it. If the account row is deleted first, it comes back only when the application rolls
  // back itself.
  app.query("CREATE TRIGGER keep BEFORE DELETE ON sessions BEGIN SELECT RAISE(FAIL, 'sessions are stuck'); END");
  auto a = http_post_form(app.port(), "/settings/admins/bob/delete", "", token);
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("sessions are stuck"), std::string::npos);
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM users WHERE username = 'bob'"), "1");
  // Bob's session must still work as well: the account and its sessions go together or not at all.
  EXPECT_EQ(http_get(app.port(), "/", bob).status, 200);
  auto row = last_audit(app);
  EXPECT_EQ(row[1], "settings.admin_delete");
  EXPECT_EQ(row[4], "failure");
  EXPECT_NE(row[5].value_or("").find("sessions are stuck"), std::string::npos);
}

TEST(Settings, ChangePasswordChecksInOrder) {
  RunningApp app;
  std::string token = app.sign_in();
  struct Case {
    std::string current, fresh, confirm, message;
  };
  // In the second row the right password is followed by a NUL; a comparison that stops at the NUL
  // would accept it. The first two rows are wrong current passwords, and five of those in one
  // session make the next request wait, so three more such rows would change the answers after
  // them.
  const std::vector<Case> cases = {
      {"wrong-password", "new-password-1", "new-password-1", "Current password is incorrect."},
      {kPassword + std::string("\0", 1), "new-password-1", "new-password-1", "Current password is incorrect."},
      {kPassword, "1234567", "other", "New password must be at least 8 characters."},
      {kPassword, std::string(1025, 'p'), "other", "New password must be at most 1024 characters."},
      {kPassword, "new-password-1", "new-password-2", "New passwords do not match."},
      {kPassword, kPassword, kPassword, "New password must be different from the current one."},
      {kPassword, std::string("abcd\0efgh", 9), std::string("abcd\0efgh", 9), "Password must not contain a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error_page(change_password(app, token, c.current, c.fresh, c.confirm), c.message);
    // The target equals the actor here, since one can change just one's own password.
    EXPECT_EQ(last_audit(app), (Row{"admin", "settings.password_change", "admin", std::nullopt, "failure", c.message}));
  }
  // The old password still signs in, so none of the refused requests changed it.
  EXPECT_EQ(http_post_form(app.port(), "/login", form_body({{"username", "admin"}, {"password", kPassword}})).status, 303);
}

// A session that keeps giving wrong current passwords waits from its 5th, as an address does
// after failed sign-ins; another session of the same administrator does not.
TEST(Settings, WrongCurrentPasswordsMakeTheSessionWait) {
  RunningApp app;
  std::string token = app.sign_in();
  std::string other = app.sign_in();
  // The first five wrong passwords get the ordinary answer; the wait shows on the sixth request.
  for (int i = 0; i < 5; ++i)
    expect_error_page(change_password(app, token, "wrong-password", "new-password-1", "new-password-1"),
                      "Current password is incorrect.");
  const std::string waiting = "Too many wrong current passwords. Try again in 1 second.";
  // This sends the right password and is still refused, so the wait is looked at before the
  // password. The wait is one second long, so the request has to follow the loop directly.
  expect_error_page(change_password(app, token, kPassword, "new-password-1", "new-password-1"), waiting);
  EXPECT_EQ(last_audit(app), (Row{"admin", "settings.password_change", "admin", std::nullopt, "failure", waiting}));
  // The ordinary message shows that failures are counted by session and not by account, so one
  // session cannot hold up another.
  expect_error_page(change_password(app, other, "wrong-password", "new-password-1", "new-password-1"),
                    "Current password is incorrect.");
  // (That the session is checked again once its wait is over: tests/auth/sign_in_desk_test.cpp.)
}

TEST(Settings, ChangingThePasswordKeepsOnlyThisSession) {
  RunningApp app;
  std::string mine = app.sign_in();
  std::string other1 = app.sign_in(), other2 = app.sign_in();
  expect_redirect(add_admin(app, mine, "bob", kPassword, kPassword), "/settings?done=created");
  std::string bob = app.sign_in("bob", kPassword);
  expect_redirect(change_password(app, mine, kPassword, "brand-new-pw", "brand-new-pw"), "/settings?done=password");
  EXPECT_EQ(last_audit(app), (Row{"admin", "settings.password_change", "admin", std::nullopt, "success", std::nullopt}));
  // Comparing with the hash of this token proves more than a count of one would: the session kept
  // is the one that made the change.
  EXPECT_EQ(app.query("SELECT token FROM sessions WHERE username = 'admin'"), (Rows{{dorvane::secrets::sha256_hex(mine)}}));
  EXPECT_EQ(http_get(app.port(), "/", mine).status, 200);
  for (const auto& t : {other1, other2}) expect_redirect(http_get(app.port(), "/", t), "/login");
  EXPECT_EQ(http_get(app.port(), "/", bob).status, 200);  // other administrators are untouched
  // A refused log-in answers 200 with its page again and an accepted one 303, so the two statuses
  // tell the old password from the new.
  EXPECT_EQ(http_post_form(app.port(), "/login", form_body({{"username", "admin"}, {"password", kPassword}})).status, 200);
  EXPECT_EQ(http_post_form(app.port(), "/login", form_body({{"username", "admin"}, {"password", "brand-new-pw"}})).status, 303);
}

TEST(Settings, PasswordChangesThatCannotHappen) {
  RunningApp app;
  std::string mine = app.sign_in();
  std::string other = app.sign_in();

  // No account for the actor: shown, not audited.
  std::string unknown = unknown_session(app);
  expect_error_page(change_password(app, unknown, kPassword, "brand-new-pw", "brand-new-pw"),
                    "Your session predates account tracking. Sign out and back in, then try again.");
  EXPECT_EQ(count(app, "SELECT COUNT(*) FROM audit_log"), "0");

  // The row vanishes between the look-up and the update: a failure, not a notice.
  app.query("CREATE TRIGGER vanish BEFORE UPDATE ON users BEGIN SELECT RAISE(IGNORE); END");
  expect_error_page(change_password(app, mine, kPassword, "brand-new-pw", "brand-new-pw"), "Your account no longer exists.");
  EXPECT_EQ(last_audit(app),
            (Row{"admin", "settings.password_change", "admin", std::nullopt, "failure", "Your account no longer exists."}));

  // The sign-out of the other sessions fails: the new password is rolled back with it.
  app.query("DROP TRIGGER vanish; CREATE TRIGGER keep BEFORE DELETE ON sessions BEGIN SELECT RAISE(FAIL, 'sessions are stuck'); END");
  auto a = change_password(app, mine, kPassword, "brand-new-pw", "brand-new-pw");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("sessions are stuck"), std::string::npos);
  EXPECT_EQ(last_audit(app)[4], "failure");
  EXPECT_EQ(http_get(app.port(), "/", other).status, 200);
  app.query("DROP TRIGGER keep");
  EXPECT_EQ(http_post_form(app.port(), "/login", form_body({{"username", "admin"}, {"password", kPassword}})).status, 303);
}

}  // namespace
