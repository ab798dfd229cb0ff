// The password policy page: its rules and audit target, and its two routes through a running
// app against a scripted directory (what is shown, what one save writes, how each failure is
// answered and audited). The same page against the real DC changes domain-wide state, so it
// lives in tests/domain.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "directory/password_policy.hpp"
#include "handlers/policy/policy_pages.hpp"
#include "ldap/messages.hpp"
#include "support/directory_app.hpp"
#include "support/directory_page_test.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/html.hpp"
#include "support/policy_form.hpp"
#include "support/loopback.hpp"
#include "support/testdc.hpp"

namespace dorvane::pages {
namespace {

using directory::PasswordPolicy;
using namespace dorvane::test::directory_pages;

// Used to push day and minute counts past what 64 bits hold once they are turned into ticks.
// Dividing it by the ticks in a unit gives the largest count that still fits, so that quotient
// must pass and the quotient plus one must be refused.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Samba's defaults, as a valid starting point for each rule's case.
PasswordPolicy defaults() { return PasswordPolicy{7, true, 24, 42, 1, 0, 30, 30, 10}; }

// Each case breaks one rule, or sits right at its edge, by changing the defaults. The cases that
// break two rules at once pin down the order, because only the first broken rule is reported:
// length 300 with quota -1 must answer with the length message.
TEST(ValidatePolicy, EachRuleAtItsBoundaryInOrder) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; they can still use
    // kMax since it is a namespace-scope constant.
    void (*change)(PasswordPolicy&);
    std::string message;  // empty: passes
  };
  // A change must not trip an earlier rule by accident. The oversized minimum age sets the maximum
  // to 0, which turns off the comparison of the two ages, and the oversized window sets the
  // duration to 0 for the same reason. The oversized duration keeps a window of 1, which is within
  // it. Quota 4294967296 is 2 to the power 32, which would become 0 if it were cut to 32 bits
  // before the check.
  const std::vector<Case> cases = {
      {"defaults", [](PasswordPolicy&) {}, ""},
      {"length -1", [](PasswordPolicy& p) { p.min_length = -1; }, "Minimum length must be between 0 and 255"},
      {"length 0", [](PasswordPolicy& p) { p.min_length = 0; }, ""},
      {"length 255", [](PasswordPolicy& p) { p.min_length = 255; }, ""},
      {"length 256", [](PasswordPolicy& p) { p.min_length = 256; }, "Minimum length must be between 0 and 255"},
      {"history -1", [](PasswordPolicy& p) { p.history = -1; }, "Password history must be between 0 and 1024"},
      {"history 1024", [](PasswordPolicy& p) { p.history = 1024; }, ""},
      {"history 1025", [](PasswordPolicy& p) { p.history = 1025; }, "Password history must be between 0 and 1024"},
      {"max age -1", [](PasswordPolicy& p) { p.max_age_days = -1; }, "Password ages cannot be negative"},
      {"min age -1", [](PasswordPolicy& p) { p.min_age_days = -1; }, "Password ages cannot be negative"},
      {"min age = max age",
       [](PasswordPolicy& p) { p.max_age_days = 30, p.min_age_days = 30; },
       "Minimum age must be shorter than maximum age"},
      {"min age one below max", [](PasswordPolicy& p) { p.max_age_days = 30, p.min_age_days = 29; }, ""},
      {"never expires allows any minimum", [](PasswordPolicy& p) { p.max_age_days = 0, p.min_age_days = 30; }, ""},
      {"threshold -1", [](PasswordPolicy& p) { p.lockout_threshold = -1; }, "Lockout threshold must be between 0 and 999"},
      {"threshold 999", [](PasswordPolicy& p) { p.lockout_threshold = 999; }, ""},
      {"threshold 1000", [](PasswordPolicy& p) { p.lockout_threshold = 1000; }, "Lockout threshold must be between 0 and 999"},
      {"duration -1", [](PasswordPolicy& p) { p.lockout_minutes = -1; }, "Lockout times cannot be negative"},
      {"window -1", [](PasswordPolicy& p) { p.observation_minutes = -1; }, "Lockout times cannot be negative"},
      {"threshold 5, window 0, any duration",
       [](PasswordPolicy& p) { p.lockout_threshold = 5, p.lockout_minutes = 0, p.observation_minutes = 0; },
       "With lockout enabled, the attempt window must be at least 1 minute"},
      {"threshold 0, duration 30, window 0",
       [](PasswordPolicy& p) { p.lockout_minutes = 30, p.observation_minutes = 0; },
       "Set an attempt window no longer than the lockout duration"},
      {"window 31 over duration 30",
       [](PasswordPolicy& p) { p.lockout_minutes = 30, p.observation_minutes = 31; },
       "The observation window must not be longer than the lockout duration"},
      {"until unlocked allows any window", [](PasswordPolicy& p) { p.lockout_minutes = 0, p.observation_minutes = 99999; }, ""},
      {"quota -1", [](PasswordPolicy& p) { p.machine_account_quota = -1; }, "Machine account quota cannot be negative"},
      {"quota 0", [](PasswordPolicy& p) { p.machine_account_quota = 0; }, ""},
      {"quota 2147483647", [](PasswordPolicy& p) { p.machine_account_quota = 2147483647; }, ""},
      {"quota 2147483648", [](PasswordPolicy& p) { p.machine_account_quota = 2147483648; },
       "Machine account quota must not exceed 2147483647"},
      {"quota 4294967296", [](PasswordPolicy& p) { p.machine_account_quota = 4294967296; },
       "Machine account quota must not exceed 2147483647"},

      {"first rule wins", [](PasswordPolicy& p) { p.min_length = 300, p.machine_account_quota = -1; },
       "Minimum length must be between 0 and 255"},
      {"max age too large", [](PasswordPolicy& p) { p.max_age_days = kMax; }, "max_age_days is too large"},
      {"min age too large",
       [](PasswordPolicy& p) { p.max_age_days = 0, p.min_age_days = kMax / directory::kTicksPerDay + 1; },
       "min_age_days is too large"},
      {"largest days that fit",
       [](PasswordPolicy& p) { p.max_age_days = 0, p.min_age_days = kMax / directory::kTicksPerDay; }, ""},
      {"duration too large",
       [](PasswordPolicy& p) { p.lockout_minutes = kMax, p.observation_minutes = 1; },
       "lockout_minutes is too large"},
      {"window too large",
       [](PasswordPolicy& p) { p.lockout_minutes = 0, p.observation_minutes = kMax / directory::kTicksPerMinute + 1; },
       "observation_minutes is too large"},
      {"the ten rules come first",
       [](PasswordPolicy& p) { p.max_age_days = kMax, p.machine_account_quota = -1; },
       "Machine account quota cannot be negative"},
      {"the eleventh rule comes before the intervals too",
       [](PasswordPolicy& p) { p.max_age_days = kMax, p.machine_account_quota = kMax; },
       "Machine account quota must not exceed 2147483647"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so one case's change cannot leak into the next.
    PasswordPolicy p = defaults();
    c.change(p);
    auto valid = validate_policy(p);
    // The error is read only when validation failed; a pass is turned into the empty string, so
    // one comparison covers both outcomes, and the case's label names the row that broke.
    EXPECT_EQ(valid ? "" : valid.error(), c.message) << c.what;
  }
}

// Threshold, duration and window are all different here (999, 30, 15), so swapping any two of them
// in the text would fail the test.
TEST(PolicyAuditTarget, EveryPostedValueInTheFormsOrder) {
  EXPECT_EQ(policy_audit_target(PasswordPolicy{7, true, 24, 42, 1, 999, 30, 15, 10}),
            "min_length=7 complexity=true history=24 max_age=42d min_age=1d lockout=999/30m window=15m quota=10");
  // The text is built without validating: negative values appear as they are, and a zero age or
  // duration is still printed with its unit instead of being left out.
  EXPECT_EQ(policy_audit_target(PasswordPolicy{-1, false, 0, 0, 0, 0, 0, 0, -5}),
            "min_length=-1 complexity=false history=0 max_age=0d min_age=0d lockout=0/0m window=0m quota=-5");
}

// --- The routes against a scripted directory -------------------------------------------------

// The domain object's stored values (attribute → value) and the code a modify is answered with.
struct Directory {
  // Intervals are stored as negative counts of 100-nanosecond ticks: -36288000000000 over
  // 864000000000 ticks a day is 42 days, and -18000000000 over 600000000 ticks a minute is 30
  // minutes. In pwdProperties the lowest bit is complexity, so 17 means complexity plus one other
  // bit, 16, that a save must keep.
  ldap::AttrValues domain_object = {{"minPwdLength", {"7"}},          {"pwdProperties", {"17"}},
                                    {"pwdHistoryLength", {"24"}},     {"maxPwdAge", {"-36288000000000"}},
                                    {"minPwdAge", {"-864000000000"}}, {"lockoutThreshold", {"0"}},
                                    {"lockoutDuration", {"-18000000000"}},
                                    {"lockOutObservationWindow", {"-18000000000"}},
                                    {"ms-DS-MachineAccountQuota", {"10"}}};
  // LDAP result code; 0 is success. Set it before calling script(), which takes a copy of the
  // whole struct.
  int modify_rc = 0;

  test::FakeScript script() const {
    // The copy of the struct lets the script outlive a temporary, as in Directory{}.script(). It
    // also means the stored values never change: a read after a successful modify still returns
    // the original ones, so tests check a write through the recorded requests, not through the
    // page.
    return dc_of(kBase, [d = *this](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op == op::kSearchRequest && req.dn == kBase) {
        // Sends only the entry; control then goes on to the plain answer at the end, which
        // completes the search.
        s.entry(req.id, kBase, d.domain_object);
      } else if (req.op == op::kModifyRequest) {
        // The code and the text "refused" go out even for rc 0. The return keeps the modify from
        // being answered a second time below.
        s.answer(req, d.modify_rc, "", "refused");
        return;
      }
      s.answer(req);
    });
  }
};

using test::policy_form::Fields;
using test::policy_form::with;

// The form as the page fills it for the default directory, complexity ticked.
Fields unchanged_form() { return test::policy_form::defaults(); }

// Covers everything the server has received since it started, so the count grows over a test:
// after two saves the second modify is at index 1.
std::vector<FakeRequest> modifies(const FakeLdapServer& server) { return of_kind(server.requests(), op::kModifyRequest); }

// The value the modify writes to the attribute (its replace or its add); "?" when it writes none.
std::string written(const FakeRequest& modify, const std::string& attr) {
  // Deletes are skipped because a changed value can be sent as two mods on one attribute, a delete
  // of the old value and an add of the new one. An attribute with no value or several also gives
  // "?", which no numeric value can be mistaken for.
  for (const auto& m : modify.mods)
    if (m.attr == attr && m.op != ldap::Mod::Op::Delete && m.values.size() == 1) return m.values[0];
  return "?";
}

// The value the modify deletes from the attribute (the one it read); "?" when none.
std::string deleted(const FakeRequest& modify, const std::string& attr) {
  // Naming the old value in a delete matters: LDAP refuses the whole modify if that value is no
  // longer there, so a change made by someone else since the read is not overwritten.
  for (const auto& m : modify.mods)
    if (m.attr == attr && m.op == ldap::Mod::Op::Delete && m.values.size() == 1) return m.values[0];
  return "?";
}

// Plain substring search on the raw HTML, so expected text containing quotes or other special
// characters must be escaped first, and the order of attributes within a tag counts.
bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

TEST(PolicyRoutes, ThePageShowsTheStoredPolicyInPageUnits) {
  FakeLdapServer server(Directory{}.script());
  FakeDirectoryApp f(server);
  auto page = f.app.get(f.app.base() + "/policy");
  ASSERT_EQ(page.status, 200);
  for (const char* part : {"<title>Password Policy - test dc - Dorvane</title>", "Applies to every account in example.test",
                           "name=\"min_length\" value=\"7\"", "name=\"complexity\" value=\"1\" checked",
                           "name=\"max_age_days\" value=\"42\"", "name=\"min_age_days\" value=\"1\"",
                           "name=\"lockout_minutes\" value=\"30\"", "name=\"machine_account_quota\" value=\"10\"",
                           "Save policy", "href=\"/servers/"})
    EXPECT_TRUE(has(page.body, part)) << part;
  // These two are checked apart from the list because the base path holds the server's id, known
  // only at run time.
  EXPECT_TRUE(has(page.body, "action=\"" + f.app.base() + "/policy\""));
  EXPECT_TRUE(has(page.body, "href=\"" + f.app.base() + "/health\">Check this against the health report"));
  EXPECT_FALSE(has(page.body, "alert-danger"));
  EXPECT_FALSE(has(page.body, "alert-success"));
  // Viewing the page must not write to the directory.
  EXPECT_TRUE(modifies(server).empty());
}

// The values worked out from the ones read (pwdProperties, the intervals) are not sent when they
// do not change, so that whatever is stored stays; the counts and the quota are replaced.
TEST(PolicyRoutes, SavingUnchangedLeavesTheStoredValuesAndAuditsTheValues) {
  FakeLdapServer server(Directory{}.script());
  FakeDirectoryApp f(server);
  auto mark = f.app.audit_mark();
  auto page = f.app.post(f.app.base() + "/policy", with(unchanged_form(), "complexity", ""));  // empty still ticks
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "alert alert-success")) << page.body;
  EXPECT_TRUE(has(page.body, "Password policy updated."));
  EXPECT_TRUE(has(page.body, "name=\"max_age_days\" value=\"42\""));  // read again afterwards
  auto mods = modifies(server);
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(mods[0].dn, kBase);
  // Four mods: the minimum length, the history, the lockout threshold and the quota. The other
  // five attributes, pwdProperties and the four intervals, are left out because their values did
  // not change.
  EXPECT_EQ(mods[0].mods.size(), 4u);
  EXPECT_EQ(written(mods[0], "minPwdLength"), "7");
  EXPECT_EQ(written(mods[0], "ms-DS-MachineAccountQuota"), "10");
  EXPECT_EQ(written(mods[0], "pwdProperties"), "?");
  EXPECT_EQ(written(mods[0], "maxPwdAge"), "?");
  EXPECT_EQ(written(mods[0], "lockoutDuration"), "?");
  auto rows = f.app.audit_since(mark);
  // Stops the test here if the row is missing, before rows[0] is read.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "policy.update");
  EXPECT_EQ(rows[0].target, "min_length=7 complexity=true history=24 max_age=42d min_age=1d lockout=0/30m window=30m quota=10");
  EXPECT_EQ(rows[0].result, "success");
  EXPECT_EQ(rows[0].actor, "admin");
  EXPECT_EQ(rows[0].server_id, std::to_string(f.app.server_id()));

  // Without the field, complexity is cleared and the other bits stay.
  f.app.post(f.app.base() + "/policy", [] {
    // The field has to be dropped altogether, as a browser does with an unticked box; blanking it
    // would still count as ticked.
    Fields fields;
    for (auto& field : unchanged_form())
      if (field.first != "complexity") fields.push_back(field);
    return fields;
  }());
  mods = modifies(server);
  // The first save's modify is still in the list, so the second save brings it to two.
  ASSERT_EQ(mods.size(), 2u);
  EXPECT_EQ(deleted(mods[1], "pwdProperties"), "17");
  // 17 with its lowest bit cleared is 16, so the other stored bit survives.
  EXPECT_EQ(written(mods[1], "pwdProperties"), "16");
}

TEST(PolicyRoutes, ABrokenRuleWritesNothingAndIsAuditedAsAFailure) {
  FakeLdapServer server(Directory{}.script());
  FakeDirectoryApp f(server);
  // The last value is the largest 64-bit integer: it parses as a number and is refused only by the
  // rule on interval size, unlike a longer number, which the router turns away.
  const std::vector<std::pair<Fields, std::string>> cases = {
      {with(with(unchanged_form(), "max_age_days", "30"), "min_age_days", "30"), "Minimum age must be shorter than maximum age"},
      {with(unchanged_form(), "lockout_threshold", "1000"), "Lockout threshold must be between 0 and 999"},
      {with(unchanged_form(), "max_age_days", "9223372036854775807"), "max_age_days is too large"},
  };
  for (const auto& [fields, message] : cases) {
    // A new mark on each pass, so exactly one row is expected per post.
    auto mark = f.app.audit_mark();
    auto page = f.app.post(f.app.base() + "/policy", fields);
    // A broken rule still answers 200; the failure is told by the alert on the page and by the
    // audit row.
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(has(page.body, "alert alert-danger")) << message;
    EXPECT_TRUE(has(page.body, message));
    EXPECT_FALSE(has(page.body, "alert-success"));
    EXPECT_TRUE(has(page.body, "name=\"max_age_days\" value=\"42\""));  // the stored policy, not the posted one
    auto rows = f.app.audit_since(mark);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "policy.update");
    EXPECT_EQ(rows[0].result, "failure");
    EXPECT_EQ(rows[0].detail, message);
  }
  // One server serves all three posts, so this single check covers every case.
  EXPECT_TRUE(modifies(server).empty());
}

TEST(PolicyRoutes, ARefusedModifyIsShownAndAuditedWithThePrefix) {
  Directory d;
  d.modify_rc = 50;
  FakeLdapServer server(d.script());
  FakeDirectoryApp f(server);
  auto mark = f.app.audit_mark();
  auto page = f.app.post(f.app.base() + "/policy", unchanged_form());
  const std::string text =
      "Failed to update the password policy: LDAP operation result: rc=50 (insufficientAccessRights), dn: \"\", text: \"refused\"";
  EXPECT_TRUE(has(page.body, "alert alert-danger"));
  // The audit row keeps the raw text while the page shows it escaped, which matters here because
  // the message contains double quotes.
  EXPECT_TRUE(has(page.body, test::html_escape(text))) << page.body;
  auto rows = f.app.audit_since(mark);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].detail, text);
}

TEST(PolicyRoutes, AnUnreadableDomainObjectShowsNoForm) {
  FakeLdapServer server(dc_of(kBase));  // the domain object: no entry
  FakeDirectoryApp f(server);
  auto page = f.app.get(f.app.base() + "/policy");
  EXPECT_TRUE(has(page.body, "Could not read the domain object"));
  EXPECT_TRUE(has(page.body, "Applies to every account in the domain"));
  // Looks for the form's own opening tag, action included, so other forms on the page do not
  // matter.
  EXPECT_FALSE(has(page.body, "<form method=\"post\" action=\"" + f.app.base() + "/policy\""));
  // A save fails the same way, audited, and its page shows the save's text only once.
  auto mark = f.app.audit_mark();
  auto saved = f.app.post(f.app.base() + "/policy", unchanged_form());
  auto rows = f.app.audit_since(mark);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].detail, "Could not read the domain object");
  EXPECT_TRUE(has(saved.body, "Could not read the domain object"));
  // The save reads the domain object before it writes, so a failed read ends it with no modify
  // sent.
  EXPECT_TRUE(modifies(server).empty());
}

TEST(PolicyRoutes, AnUnreachableServerReportsTheConnectionEvenForABrokenRule) {
  FakeLdapServer server;
  FakeDirectoryApp f(server);
  // With no WHERE clause this repoints every server row in the app's database, here to a local
  // port picked as free, so connecting fails and the fake server is left unused.
  f.app.app().query("UPDATE servers SET ldap_url = 'ldap://127.0.0.1:" + std::to_string(test::free_port()) + "'");
  auto page = f.app.get(f.app.base() + "/policy");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "Connection failed: "));
  EXPECT_FALSE(has(page.body, "Save policy"));
  auto mark = f.app.audit_mark();
  // Length 300 breaks a rule, yet the connection error is what must be reported: the directory is
  // contacted before the policy is validated.
  auto saved = f.app.post(f.app.base() + "/policy", with(unchanged_form(), "min_length", "300"));
  EXPECT_EQ(saved.status, 200);
  EXPECT_FALSE(has(saved.body, "Minimum length must be"));
  auto rows = f.app.audit_since(mark);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, "failure");
  // A search limited to position 0 is a starts-with test; the rest of the message is left open
  // because it depends on the connection error.
  EXPECT_EQ(rows[0].detail.rfind("Connection failed: ", 0), 0u) << rows[0].detail;
  EXPECT_TRUE(has(saved.body, test::html_escape(rows[0].detail)));
}

TEST(PolicyRoutes, FormsTheRouterRefusesAndUnknownServersReachNothing) {
  FakeLdapServer server(Directory{}.script());
  FakeDirectoryApp f(server);
  auto mark = f.app.audit_mark();
  // Counted once the app is up, so whatever it sent while starting does not affect the comparison
  // at the end.
  const size_t before = server.requests().size();
  Fields missing;
  for (auto& field : unchanged_form())
    if (field.first != "history") missing.push_back(field);
  Fields doubled = unchanged_form();
  // Repeats the field with the same value, so the form is refused for the duplicate itself and not
  // for a conflict between values.
  doubled.emplace_back("history", "24");
  for (const auto& fields : {missing, doubled, with(unchanged_form(), "history", "2x"),
                             with(unchanged_form(), "history", "99999999999999999999"),
                             with(unchanged_form(), "history", "")}) {
    // The forms fail for a missing field, a repeated one, trailing text, a number too big for 64
    // bits and an empty number. All are refused with 422 before the handler's own rules run, which
    // is why no audit row appears, unlike for a broken rule.
    EXPECT_EQ(f.app.post(f.app.base() + "/policy", fields).status, 422);
  }
  // An id well above the one the app registered, so it matches no server.
  const std::string other = "/servers/" + std::to_string(f.app.server_id() + 100) + "/policy";
  // Both requests are sent while the list is being built, before the first check in the loop runs.
  for (auto r : {f.app.get(other), f.app.post(other, unchanged_form())}) {
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/");
  }
  EXPECT_TRUE(f.app.audit_since(mark).empty());
  EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace dorvane::pages
