// The users page and its change requests against the real test DC: each change visible in
// the directory (read back with ldapsearch) and in the audit log.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/html.hpp"

#include "support/directory_app.hpp"
#include "support/loopback.hpp"
#include "util/encoding.hpp"

using namespace dorvane::test;

namespace {

// The table row of the page that shows this user name.
std::string user_row(const std::string& page, const std::string& username) {
  std::string needle = "<span class=\"fw-medium\" data-cell=\"name\">" + html_escape(username) + "</span>";
  size_t at = page.find(needle);
  if (at == std::string::npos) return "";
  size_t start = page.rfind("<tr ", at);
  size_t end = page.find("</tr>", at);
  return page.substr(start, end - start);
}

std::string users_dn(const dorvane::test::TestDc& dc) { return "CN=Users," + dc.base_dn; }

LdifEntry find_user(const dorvane::test::TestDc& dc, const std::string& sam) {
  auto found = ldapsearch(dc, dc.base_dn, "sub", "(sAMAccountName=" + sam + ")",
                          {"cn", "givenName", "sn", "displayName", "mail", "userPrincipalName", "userAccountControl",
                           "pwdLastSet", "lockoutTime", "badPwdCount"});
  return found.empty() ? LdifEntry{} : found.front();
}

// A password the default policy accepts (length, three character classes), unique per call.
std::string strong_password() { return "Pw-" + unique_suffix() + "-X9"; }

class UsersPage : public ::testing::Test {
 protected:
  void SetUp() override {
    dc_ = dorvane::test::testdc();
    if (!dc_) GTEST_SKIP() << "no test DC (TESTDC_* not set)";
    dir_ = std::make_unique<DirectoryApp>(std::make_unique<RunningApp>(), *dc_, dc_->ldaps_url);
  }
  void create(const std::string& username, const std::string& first, const std::string& last, const std::string& email,
              const std::string& password) {
    auto r = dir_->post(dir_->base() + "/users/new",
                        {{"username", username}, {"first_name", first}, {"last_name", last}, {"email", email},
                         {"password", password}});
    ASSERT_EQ(r.status, 303);
    ASSERT_EQ(r.header("location").value_or(""), dir_->base() + "/users");
  }
  void remove(const std::string& username) {
    dir_->post(dir_->base() + "/users/" + dorvane::urlencode_strict(username) + "/delete");
  }
  // A lockout policy that applies to this one user only (a password settings object), so
  // that no other account of the shared DC can be locked out by other tests' bad binds, and
  // no domain-wide policy changes. Locks the user out with bad binds; gives its DN.
  std::string lock_out(const std::string& sam, const std::string& pso, const std::string& minutes) {
    EXPECT_EQ(samba_tool(*dc_, {"domain", "passwordsettings", "pso", "create", pso, "1", "--account-lockout-threshold=2",
                                "--account-lockout-duration=" + minutes, "--reset-account-lockout-after=" + minutes})
                  .first,
              0);
    EXPECT_EQ(samba_tool(*dc_, {"domain", "passwordsettings", "pso", "apply", pso, sam}).first, 0);
    auto dn = find_user(*dc_, sam).dn;
    for (int i = 0; i < 3; ++i) try_bind(*dc_, dn, "wrong-password");
    return dn;
  }
  AuditRow last_audit(int64_t mark) {
    auto rows = dir_->audit_since(mark);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? AuditRow{} : rows.back();
  }

  const dorvane::test::TestDc* dc_ = nullptr;
  std::unique_ptr<DirectoryApp> dir_;
};

TEST_F(UsersPage, ListsTheBuiltInAccountsInNameOrder) {
  auto page = dir_->get(dir_->base() + "/users");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Users - test dc - Dorvane</title>"), std::string::npos);
  std::string admin = user_row(page.body, "Administrator");
  std::string guest = user_row(page.body, "Guest");
  ASSERT_FALSE(admin.empty());
  ASSERT_FALSE(guest.empty());
  EXPECT_NE(admin.find("Enabled"), std::string::npos);
  EXPECT_NE(guest.find("Disabled"), std::string::npos);
  EXPECT_NE(guest.find("title=\"Enable account\""), std::string::npos);
  EXPECT_EQ(admin.find("Locked"), std::string::npos);
  // Computers are not users, though their class is.
  EXPECT_EQ(page.body.find(">DC1$<"), std::string::npos);
  // lowercase_less order: Administrator before Guest before krbtgt.
  size_t a = page.body.find(">Administrator<"), g = page.body.find(">Guest<"), k = page.body.find(">krbtgt<");
  EXPECT_LT(a, g);
  EXPECT_LT(g, k);
  // The bind password never reaches a page.
  EXPECT_EQ(page.body.find(dc_->bind_password), std::string::npos);
}

TEST_F(UsersPage, EveryChangeReachesTheDirectoryAndTheAuditLog) {
  const std::string sam = "life-" + unique_suffix();
  const std::string pw1 = strong_password();
  int64_t mark = dir_->audit_mark();
  create(sam, "Ada", "Lovelace", sam + "@example.test", pw1);
  auto row = last_audit(mark);
  expect_audit(row, "user.create", sam);
  EXPECT_EQ(row.actor, "admin");
  EXPECT_EQ(row.server_id.value_or(""), std::to_string(dir_->server_id()));

  auto e = find_user(*dc_, sam);
  EXPECT_EQ(e.dn, "CN=Ada Lovelace," + users_dn(*dc_));
  EXPECT_EQ(e.first("userAccountControl"), "512");
  EXPECT_EQ(e.first("userPrincipalName"), sam + "@" + dc_->dns_domain);
  EXPECT_EQ(e.first("displayName"), "Ada Lovelace");
  EXPECT_EQ(e.first("mail"), sam + "@example.test");
  EXPECT_EQ(try_bind(*dc_, e.dn, pw1).first, 0);

  auto page = dir_->get(dir_->base() + "/users").body;
  EXPECT_NE(user_row(page, sam).find("Enabled"), std::string::npos);

  // Edit: new names, the e-mail cleared; the common name stays.
  mark = dir_->audit_mark();
  auto r = dir_->post(dir_->base() + "/users/" + sam + "/edit",
                      {{"first_name", "Augusta"}, {"last_name", "King"}, {"email", ""}, {"password", ""}});
  EXPECT_EQ(r.status, 303);
  row = last_audit(mark);
  EXPECT_EQ(row.action, "user.update");
  EXPECT_EQ(row.result, "success") << row.detail;
  e = find_user(*dc_, sam);
  EXPECT_EQ(e.first("givenName"), "Augusta");
  EXPECT_EQ(e.first("sn"), "King");
  EXPECT_EQ(e.first("displayName"), "Augusta King");
  EXPECT_EQ(e.attrs.count("mail"), 0u);
  EXPECT_EQ(e.dn, "CN=Ada Lovelace," + users_dn(*dc_));
  // Saving the dialog again unchanged (mail still empty) succeeds too.
  mark = dir_->audit_mark();
  dir_->post(dir_->base() + "/users/" + sam + "/edit",
             {{"first_name", "Augusta"}, {"last_name", ""}, {"email", ""}, {"password", ""}});
  EXPECT_EQ(last_audit(mark).result, "success");
  EXPECT_EQ(find_user(*dc_, sam).attrs.count("sn"), 0u);

  // Reset without "force change": the new password binds.
  const std::string pw2 = strong_password();
  mark = dir_->audit_mark();
  dir_->post(dir_->base() + "/users/" + sam + "/reset-password", {{"password", pw2}});
  row = last_audit(mark);
  EXPECT_EQ(row.action, "user.reset_password");
  EXPECT_EQ(row.result, "success") << row.detail;
  EXPECT_EQ(find_user(*dc_, sam).first("pwdLastSet") == "0", false);
  EXPECT_EQ(try_bind(*dc_, e.dn, pw2).first, 0);

  // With "force change" the user must change it first: the DC refuses the simple bind (773).
  const std::string pw3 = strong_password();
  dir_->post(dir_->base() + "/users/" + sam + "/reset-password", {{"password", pw3}, {"force_change", "on"}});
  EXPECT_EQ(find_user(*dc_, sam).first("pwdLastSet"), "0");
  auto bind = try_bind(*dc_, e.dn, pw3);
  EXPECT_EQ(bind.first, 49);
  EXPECT_NE(bind.second.find("data 773"), std::string::npos) << bind.second;

  // An empty password is refused before the directory is asked.
  mark = dir_->audit_mark();
  dir_->post(dir_->base() + "/users/" + sam + "/reset-password", {{"password", ""}, {"force_change", "on"}});
  row = last_audit(mark);
  EXPECT_EQ(row.result, "failure");
  EXPECT_EQ(row.detail, "Password cannot be empty");

  // Disable and enable: 512 <-> 514.
  mark = dir_->audit_mark();
  dir_->post(dir_->base() + "/users/" + sam + "/toggle", {{"enable", "false"}});
  row = last_audit(mark);
  EXPECT_EQ(row.action, "user.disable");
  EXPECT_EQ(row.result, "success") << row.detail;
  EXPECT_EQ(find_user(*dc_, sam).first("userAccountControl"), "514");
  EXPECT_NE(user_row(dir_->get(dir_->base() + "/users").body, sam).find("Disabled"), std::string::npos);
  mark = dir_->audit_mark();
  dir_->post(dir_->base() + "/users/" + sam + "/toggle", {{"enable", "true"}});
  EXPECT_EQ(last_audit(mark).action, "user.enable");
  EXPECT_EQ(find_user(*dc_, sam).first("userAccountControl"), "512");
  // Anything but exactly "true" disables.
  for (const std::string v : {"TRUE", "1", ""}) {
    mark = dir_->audit_mark();
    dir_->post(dir_->base() + "/users/" + sam + "/toggle", {{"enable", v}});
    EXPECT_EQ(last_audit(mark).action, "user.disable") << v;
  }

  // Delete; a second delete is a failure with the lookup's own text.
  mark = dir_->audit_mark();
  dir_->post(dir_->base() + "/users/" + sam + "/delete");
  row = last_audit(mark);
  EXPECT_EQ(row.action, "user.delete");
  EXPECT_EQ(row.result, "success") << row.detail;
  EXPECT_TRUE(find_user(*dc_, sam).dn.empty());
  mark = dir_->audit_mark();
  auto again = dir_->post(dir_->base() + "/users/" + sam + "/delete");
  EXPECT_EQ(again.status, 303);
  row = last_audit(mark);
  EXPECT_EQ(row.result, "failure");
  EXPECT_EQ(row.detail, "User '" + sam + "' not found");
}

TEST_F(UsersPage, LockedAccountsAreShownAndUnlocked) {
  const std::string sam = "lock-" + unique_suffix();
  const std::string pso = "pso-" + sam;
  create(sam, "", "", "", strong_password());
  lock_out(sam, pso, "30");
  auto e = find_user(*dc_, sam);
  EXPECT_NE(e.first("lockoutTime"), "0");
  EXPECT_FALSE(e.first("lockoutTime").empty());

  std::string row = user_row(dir_->get(dir_->base() + "/users").body, sam);
  EXPECT_NE(row.find("Locked"), std::string::npos) << row;
  EXPECT_NE(row.find("bad password attempts"), std::string::npos);
  EXPECT_NE(row.find("/users/" + dorvane::urlencode_strict(sam) + "/unlock"), std::string::npos);

  int64_t mark = dir_->audit_mark();
  dir_->post(dir_->base() + "/users/" + sam + "/unlock");
  auto audit = last_audit(mark);
  EXPECT_EQ(audit.action, "user.unlock");
  EXPECT_EQ(audit.result, "success") << audit.detail;
  EXPECT_EQ(find_user(*dc_, sam).first("lockoutTime"), "0");
  EXPECT_EQ(user_row(dir_->get(dir_->base() + "/users").body, sam).find("Locked"), std::string::npos);

  samba_tool(*dc_, {"domain", "passwordsettings", "pso", "delete", pso});
  remove(sam);
}

// A lockout runs out by itself: the DC stops counting the account as locked once the lockout
// duration has passed, although lockoutTime stays set until the next log-on. The page follows
// the DC (msDS-User-Account-Control-Computed), so after one minute the account is no longer
// shown locked, and its password works.
TEST_F(UsersPage, ALockoutThatHasRunOutIsNoLongerShown) {
  const std::string sam = "lock1-" + unique_suffix();
  const std::string pso = "pso-" + sam, password = strong_password();
  create(sam, "", "", "", password);
  const std::string dn = lock_out(sam, pso, "1");
  const auto locked_at = std::chrono::steady_clock::now();
  EXPECT_NE(user_row(dir_->get(dir_->base() + "/users").body, sam).find("Locked"), std::string::npos);

  std::this_thread::sleep_until(locked_at + std::chrono::seconds(65));
  auto computed = ldapsearch(*dc_, dn, "base", "(objectClass=*)", {"lockoutTime", "msDS-User-Account-Control-Computed"});
  ASSERT_EQ(computed.size(), 1u);
  EXPECT_NE(computed[0].first("lockoutTime"), "0");  // still set: only the duration has passed
  EXPECT_EQ(std::stoll(computed[0].first("msDS-User-Account-Control-Computed")) & 0x10, 0);
  std::string row = user_row(dir_->get(dir_->base() + "/users").body, sam);
  EXPECT_EQ(row.find("Locked"), std::string::npos) << row;
  EXPECT_EQ(row.find("/unlock"), std::string::npos);
  EXPECT_EQ(try_bind(*dc_, dn, password).first, 0);

  samba_tool(*dc_, {"domain", "passwordsettings", "pso", "delete", pso});
  remove(sam);
}

TEST_F(UsersPage, FailuresAreAuditedWithTheirTexts) {
  const std::string sam = "dup-" + unique_suffix();
  create(sam, "Dup", sam, "", strong_password());
  // The same name again: the directory refuses the add.
  int64_t mark = dir_->audit_mark();
  create(sam, "Dup", sam, "", strong_password());
  auto row = last_audit(mark);
  EXPECT_EQ(row.result, "failure");
  EXPECT_EQ(row.detail.rfind("Failed to create user: LDAP operation result: rc=68 (entryAlreadyExists)", 0), 0u)
      << row.detail;

  // A password that the policy refuses: the entry stays, disabled.
  const std::string weak = "weak-" + unique_suffix();
  mark = dir_->audit_mark();
  create(weak, "", "", "", "a");
  row = last_audit(mark);
  EXPECT_EQ(row.result, "failure");
  // The text says the account exists, then the step's own text.
  EXPECT_EQ(row.detail.rfind("the account '" + weak +
                                 "' was created but its password was not set: Failed to set password (requires LDAPS): "
                                 "LDAP operation result: rc=",
                             0),
            0u)
      << row.detail;
  EXPECT_EQ(find_user(*dc_, weak).first("userAccountControl"), "514");

  // A name the directory refuses outright.
  mark = dir_->audit_mark();
  create("bad*name" + unique_suffix(), "", "", "", strong_password());
  row = last_audit(mark);
  EXPECT_EQ(row.result, "failure");
  EXPECT_EQ(row.detail.rfind("Failed to create user: LDAP operation result: rc=", 0), 0u) << row.detail;

  // An unknown user in the path: the lookup's text, unprefixed, for every route.
  const std::string ghost = "ghost-" + unique_suffix();
  for (const auto& [path, fields] : std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{
           {"/edit", {{"first_name", "a"}, {"last_name", "b"}, {"email", ""}, {"password", ""}}},
           {"/reset-password", {{"password", "x"}}},
           {"/toggle", {{"enable", "true"}}},
           {"/unlock", {}},
           {"/delete", {}}}) {
    mark = dir_->audit_mark();
    auto r = dir_->post(dir_->base() + "/users/" + ghost + path, fields);
    EXPECT_EQ(r.status, 303);
    row = last_audit(mark);
    EXPECT_EQ(row.result, "failure") << path;
    EXPECT_EQ(row.detail, "User '" + ghost + "' not found") << path;
  }
  // A toggle without its field is the router's 422: no audit row.
  mark = dir_->audit_mark();
  EXPECT_EQ(dir_->post(dir_->base() + "/users/" + sam + "/toggle", {}).status, 422);
  EXPECT_TRUE(dir_->audit_since(mark).empty());
  remove(sam);
  remove(weak);
}

TEST_F(UsersPage, NamesSurviveTheRoundTrip) {
  const std::string s = unique_suffix();
  struct Case {
    std::string username, first, last;
  };
  const std::vector<Case> cases = {
      {"u#" + s, " Lead", "a,b+c=d\"e;f<g>h#"},
      {"u&" + s, "#hash", "plain"},
      {"u@" + s, "", ""},
      {"u%41" + s, "<script>alert(1)</script>", "a/b"},
      {"\xC3\xA9l\xC3\xA8ve" + s, "J\xC3\xBCrgen", "M\xC3\xBCller"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username);
    int64_t mark = dir_->audit_mark();
    create(c.username, c.first, c.last, "", strong_password());
    auto row = last_audit(mark);
    if (c.username.find('@') != std::string::npos) {
      // Samba adds the entry but cannot derive Kerberos keys for a principal with a second
      // "@", so the password step fails and the account stays disabled; it is still listed,
      // edited and deleted by its name.
      EXPECT_EQ(row.detail.rfind("the account '" + c.username +
                                     "' was created but its password was not set: Failed to set password (requires LDAPS): ",
                                 0),
                0u)
          << row.detail;
    } else {
      ASSERT_EQ(row.result, "success") << row.detail;
    }
    EXPECT_EQ(row.target, c.username);
    auto e = find_user(*dc_, c.username);
    std::string display = c.first + " " + c.last;
    while (!display.empty() && display.front() == ' ') display.erase(0, 1);
    while (!display.empty() && display.back() == ' ') display.pop_back();
    std::string cn = display.empty() ? c.username : display;
    EXPECT_EQ(e.first("cn"), cn);
    if (!c.first.empty()) EXPECT_EQ(e.first("givenName"), c.first);
    if (!c.last.empty()) EXPECT_EQ(e.first("sn"), c.last);

    // Listed as text, with the name encoded in every action path.
    auto page = dir_->get(dir_->base() + "/users").body;
    std::string tr = user_row(page, c.username);
    ASSERT_FALSE(tr.empty());
    EXPECT_NE(tr.find("/users/" + dorvane::urlencode_strict(c.username) + "/toggle"), std::string::npos);
    EXPECT_EQ(page.find("<script>alert(1)"), std::string::npos);

    // Edit and delete through the encoded path reach the same entry.
    mark = dir_->audit_mark();
    dir_->post(dir_->base() + "/users/" + dorvane::urlencode_strict(c.username) + "/edit",
               {{"first_name", c.first}, {"last_name", c.last}, {"email", "x@example.test"}, {"password", ""}});
    row = last_audit(mark);
    EXPECT_EQ(row.result, "success") << row.detail;
    EXPECT_EQ(row.target, c.username);
    mark = dir_->audit_mark();
    remove(c.username);
    EXPECT_EQ(last_audit(mark).result, "success");
  }
}

TEST(UsersPageWithoutDirectory, MissingServerAndUnreachableDc) {
  RunningApp app;
  std::string cookie = app.sign_in();
  // No server with that id: 303 to "/", and no audit row for a change.
  auto page = http_get(app.port(), "/servers/42/users", cookie);
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.header("location").value_or(""), "/");
  auto post = http_post_form(app.port(), "/servers/42/users/x/delete", "", cookie);
  EXPECT_EQ(post.status, 303);
  EXPECT_EQ(post.header("location").value_or(""), "/");
  EXPECT_TRUE(app.query("SELECT * FROM audit_log").empty());

  // A DC that is down: the page shows the connection text and an empty table; a change is
  // audited as a failure with the same text.
  uint16_t closed = free_port();
  http_post_form(app.port(), "/servers/new",
                 form_body({{"name", "down <b>dc</b>"}, {"ldap_url", "ldap://127.0.0.1:" + std::to_string(closed)},
                            {"bind_dn", "cn=x"}, {"bind_password", "secret-pw"}}),
                 cookie);
  page = http_get(app.port(), "/servers/1/users", cookie);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(html_escape("Connection failed: I/O error: Connection refused (os error 111)")),
            std::string::npos);
  EXPECT_NE(page.body.find("<th>Username</th>"), std::string::npos);
  EXPECT_EQ(page.body.find("No users found"), std::string::npos);
  EXPECT_NE(page.body.find("down &lt;b&gt;dc&lt;&#x2F;b&gt;"), std::string::npos);
  EXPECT_EQ(page.body.find("secret-pw"), std::string::npos);
  http_post_form(app.port(), "/servers/1/users/x/unlock", "", cookie);
  auto rows = app.query("SELECT action, result, detail FROM audit_log WHERE action = 'user.unlock'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][1], "failure");
  EXPECT_EQ(*rows[0][2], "Connection failed: I/O error: Connection refused (os error 111)");
}

}  // namespace
