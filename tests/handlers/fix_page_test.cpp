// The fix page: the store's audit action of each fix kind; and through a running app against a
// scripted directory, the early stops (unknown server, unknown kind, nothing selected),
// duplicate keys, the stage word, an apply whose first change is refused while the second is
// still made, each with its audit row, and each kind's scan failing at any of its requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "db/audit.hpp"
#include "handlers/health/fix_page.hpp"
#include "remediate/fix.hpp"
#include "support/directory_page_test.hpp"
#include "support/page_templates.hpp"
#include "support/scripted_groups.hpp"
#include "util/clock.hpp"

namespace dorvane::pages {
namespace {

using namespace dorvane::test::directory_pages;

const std::string kFirst = "CN=a-svc,CN=Users," + kBase;
const std::string kSecond = "CN=b-svc,CN=Users," + kBase;

// Two enabled users with PASSWD_NOTREQD, found by the scan and read again by the change; a
// modify of the first one is refused.
test::FakeScript two_notreqd_users() {
  return dc_of(kBase, [](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest && req.scope == 2) {
      s.entry(req.id, kFirst, {{"sAMAccountName", {"a-svc"}}, {"userAccountControl", {"544"}}});
      s.entry(req.id, kSecond, {{"sAMAccountName", {"b-svc"}}, {"userAccountControl", {"66080"}}});
    } else if (req.op == op::kSearchRequest && req.scope == 0 && (req.dn == kFirst || req.dn == kSecond)) {
      s.entry(req.id, req.dn, {{"userAccountControl", {req.dn == kFirst ? "544" : "66080"}}});
    } else if (req.op == op::kModifyRequest && req.dn == kFirst) {
      return s.answer(req, 50, "", "no rights");
    }
    s.answer(req);
  });
}

struct FixApp : FakeDirectoryApp {
  using FakeDirectoryApp::FakeDirectoryApp;
  test::HttpAnswer fix(const std::vector<std::pair<std::string, std::string>>& fields) {
    return app.post(app.base() + "/health/fix", fields);
  }
};

size_t modifies(const FakeLdapServer& server) { return of_kind(server.requests(), op::kModifyRequest).size(); }

bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

TEST(FixPage, EachKindIsAuditedUnderTheStoresHealthFixAction) {
  const std::vector<std::pair<remediate::FixKind, std::string>> cases = {
      {remediate::FixKind::RemoveDisabledPrivileged, "health.fix.remove_member"},
      {remediate::FixKind::ClearPasswdNotreqd, "health.fix.clear_passwd_notreqd"},
      {remediate::FixKind::DisableStaleComputers, "health.fix.disable_computer"},
      {remediate::FixKind::ZeroMachineQuota, "health.fix.machine_quota"},
  };
  for (const auto& [kind, action] : cases) {
    EXPECT_EQ(fix_audit_action(kind), action);
    EXPECT_NE(std::find(audit_action::kAll.begin(), audit_action::kAll.end(), action), audit_action::kAll.end()) << action;
  }
}

TEST(FixPage, EarlyStopsOpenNoConnectionAndWriteNothing) {
  FakeLdapServer server(two_notreqd_users());
  FixApp f(server);
  const int connections = server.connections();
  auto mark = f.app.audit_mark();

  auto home = f.app.post("/servers/" + std::to_string(f.app.server_id() + 100) + "/health/fix",
                         {{"kind", "zero_machine_quota"}, {"t0", "quota"}});
  EXPECT_EQ(home.status, 303);
  EXPECT_EQ(home.header("location"), "/");

  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"kind", "ZERO_MACHINE_QUOTA"}, {"t0", "quota"}}, "Unknown fix &#x27;ZERO_MACHINE_QUOTA&#x27;"},
      {{{"t0", "quota"}}, "Unknown fix &#x27;&#x27;"},
      {{{"kind", "zero_machine_quota"}, {"stage", "apply"}}, "Nothing was selected."},
      {{{"kind", "zero_machine_quota"}, {"t", "quota"}, {"T0", "quota"}, {"tx1", "quota"}}, "Nothing was selected."},
  };
  for (const auto& c : cases) {
    auto page = f.fix(c.fields);
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(has(page.body, "<title>Apply fix - test dc - Dorvane</title>"));
    EXPECT_TRUE(has(page.body, c.error)) << c.error << "\n" << page.body;
    EXPECT_TRUE(has(page.body, "Back to the health check"));
  }
  EXPECT_EQ(server.connections(), connections);
  EXPECT_TRUE(f.app.audit_since(mark).empty());
}

// Every field of the form must be text, the ones it does not read included: anything else is
// the router's 422, before a connection is opened or anything is changed or audited.
TEST(FixPage, AFieldThatIsNotUtf8IsRefusedWhereverItStands) {
  FakeLdapServer server(two_notreqd_users());
  FixApp f(server);
  const int connections = server.connections();
  auto mark = f.app.audit_mark();
  const std::string apply = "kind=clear_passwd_notreqd&stage=apply&t0=" + remediate::notreqd_target_key(kSecond);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x=%E9&" + apply, "invalid UTF-8 in field `x`"},
      {apply + "&note=%ED%A0%80", "invalid UTF-8 in field `note`"},
      {apply + "&%FF=1", "invalid UTF-8 in a field name"},
      {"kind=clear_passwd_notreqd%FF&stage=apply", "invalid UTF-8 in field `kind`"},
      {apply + "&t1=%C3%28", "invalid UTF-8 in field `t1`"},
  };
  for (const auto& [body, error] : cases) {
    auto page = test::http_post_form(f.app.app().port(), f.app.base() + "/health/fix", body, f.app.cookie());
    EXPECT_EQ(page.status, 422) << body;
    EXPECT_EQ(page.body, "Failed to deserialize form body: " + error) << body;
  }
  EXPECT_EQ(server.connections(), connections);
  EXPECT_EQ(modifies(server), 0u);
  EXPECT_TRUE(f.app.audit_since(mark).empty());
  // A field it does not read that is text changes nothing: the fix is applied.
  auto page = test::http_post_form(f.app.app().port(), f.app.base() + "/health/fix", "x=caf%C3%A9&" + apply,
                                   f.app.cookie());
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(modifies(server), 1u);
}

TEST(FixPage, DuplicateKeysCountOnceAndAnyOtherStageWordPreviews) {
  FakeLdapServer server(two_notreqd_users());
  FixApp f(server);
  auto mark = f.app.audit_mark();
  const std::string key = remediate::notreqd_target_key(kSecond);
  for (const std::string stage : {"preview", "Apply", ""}) {
    auto page = f.fix({{"kind", "clear_passwd_notreqd"}, {"stage", stage}, {"t0", key}, {"t01", key}, {"t7", "0123456789abcdef"}});
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(has(page.body, "Review the changes")) << stage;
    EXPECT_EQ(test::count_of(page.body, "<li class=\"list-group-item\">"), 1u) << page.body;
    EXPECT_TRUE(has(page.body, "<li class=\"list-group-item\">Require a password for b-svc</li>"));
    EXPECT_TRUE(has(page.body, "1 selected item(s) no longer need fixing"));
    // The keys go back sorted, the one that matched nothing included.
    EXPECT_TRUE(has(page.body, "name=\"t0\" value=\"0123456789abcdef\""));
    EXPECT_TRUE(has(page.body, "name=\"t1\" value=\"" + key + "\""));
    EXPECT_FALSE(has(page.body, "name=\"t2\""));
    EXPECT_TRUE(has(page.body, "Apply 1 change</button>"));
  }
  EXPECT_EQ(modifies(server), 0u);
  EXPECT_TRUE(f.app.audit_since(mark).empty());
}

TEST(FixPage, AFailedFirstChangeDoesNotStopTheSecond) {
  FakeLdapServer server(two_notreqd_users());
  FixApp f(server);
  auto mark = f.app.audit_mark();
  auto page = f.fix({{"kind", "clear_passwd_notreqd"}, {"stage", "apply"}, {"t0", remediate::notreqd_target_key(kSecond)},
                     {"t1", remediate::notreqd_target_key(kFirst)}});
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "Done, with 1 failure</h2>")) << page.body;
  const auto failed = page.body.find("fix-failed"), applied = page.body.find("fix-applied");
  ASSERT_NE(failed, std::string::npos);
  ASSERT_NE(applied, std::string::npos);
  EXPECT_LT(failed, applied);  // the scan's order
  EXPECT_TRUE(has(page.body, "LDAP operation result: rc=50 (insufficientAccessRights)"));
  EXPECT_TRUE(has(page.body, "Require a password for b-svc"));

  std::vector<FakeRequest> mods;
  for (const auto& r : server.requests())
    if (r.op == op::kModifyRequest) mods.push_back(r);
  ASSERT_EQ(mods.size(), 2u);
  EXPECT_EQ(mods[0].dn, kFirst);
  // The value read deleted, the one without PASSWD_NOTREQD added.
  for (const auto& [i, read, value] : {std::tuple<size_t, std::string, std::string>{0, "544", "512"}, {1, "66080", "66048"}}) {
    ASSERT_EQ(mods[i].mods.size(), 2u);
    EXPECT_EQ(mods[i].mods[0].op, Mod::Op::Delete);
    EXPECT_EQ(mods[i].mods[0].attr, "userAccountControl");
    EXPECT_EQ(mods[i].mods[0].values, std::vector<std::string>{read});
    EXPECT_EQ(mods[i].mods[1].op, Mod::Op::Add);
    EXPECT_EQ(mods[i].mods[1].values, std::vector<std::string>{value});
  }

  auto rows = f.app.audit_since(mark);
  ASSERT_EQ(rows.size(), 2u);
  expect_audit(rows[0], "health.fix.clear_passwd_notreqd", "a-svc", "failure");
  EXPECT_NE(rows[0].detail.find("rc=50"), std::string::npos) << rows[0].detail;
  expect_audit(rows[1], "health.fix.clear_passwd_notreqd", "b-svc", "success");
}

// A domain with one target for each fix kind: the machine account quota 10, a computer last seen
// 200 days ago, an enabled user whose password is not required, and a disabled account in Domain
// Admins beside the group Helpdesk, which holds another. The `fail`-th search of each connection
// after its root DSE reads (counted from 1; 0: none) is refused with busy, or cuts the connection;
// both can be changed while the server runs. The accounts are read again, by base, before a change.
struct ScanDomain {
  test::scripted_groups::GroupDirectory groups{kBase};
  std::string computer = "CN=old-pc,CN=Computers," + kBase;
  std::string user = "CN=nopw,CN=Users," + kBase;
  std::string admins, old;
  std::shared_ptr<std::atomic<int>> fail = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> cut = std::make_shared<std::atomic<bool>>(false);

  ScanDomain() {
    old = groups.user("old", 514);
    const auto helpdesk = groups.group("Helpdesk", {groups.user("deep", 546)});
    admins = groups.group("Domain Admins", {old, helpdesk}, true);
  }

  FakeScript script() const {
    auto searches = std::make_shared<std::map<int, int>>();
    auto mutex = std::make_shared<std::mutex>();
    return [d = *this, rest = groups.script(), searches, mutex](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op == op::kSearchRequest && !req.dn.empty()) {
        int n;
        {
          std::lock_guard lk(*mutex);
          n = ++(*searches)[req.connection];
        }
        if (n == d.fail->load()) {
          if (d.cut->load()) return s.close();
          return s.answer(req, 51, "", "busy");
        }
        if (req.scope == 0 && req.dn == kBase) {
          s.entry(req.id, kBase, {{"ms-DS-MachineAccountQuota", {"10"}}});
          return s.answer(req);
        }
        // The account's flags as read again right before its change is written.
        if (req.scope == 0 && (req.dn == d.computer || req.dn == d.user)) {
          s.entry(req.id, req.dn, {{"userAccountControl", {req.dn == d.computer ? "4096" : "544"}}});
          return s.answer(req);
        }
        if (req.scope == 2 && req.filter == ber_filter("(objectClass=computer)")) {
          const std::string stamp = std::to_string((unix_now() - 200 * 86400 + 11644473600) * 10000000);
          s.entry(req.id, d.computer, {{"sAMAccountName", {"old-pc$"}}, {"lastLogonTimestamp", {stamp}},
                                       {"userAccountControl", {"4096"}}});
          return s.answer(req);
        }
        if (req.scope == 2 && req.filter == ber_filter("(&(objectClass=user)(!(objectClass=computer)))")) {
          s.entry(req.id, d.user, {{"sAMAccountName", {"nopw"}}, {"userAccountControl", {"544"}}, {"pwdLastSet", {"1"}}});
          return s.answer(req);
        }
      }
      rest(req, s);
    };
  }
};

TEST(FixPage, AScanThatFailsAtAnyRequestStopsPreviewAndApplyWithItsText) {
  ScanDomain domain;
  struct Kind {
    std::string kind, key, line;
    int searches;  // the requests of its scan
    std::string text;  // what the alert says when a request is refused
  };
  const std::vector<Kind> kinds = {
      {"zero_machine_quota", "quota", "Set ms-DS-MachineAccountQuota from 10 to 0", 1, "LDAP operation result: rc=51 (busy)"},
      {"disable_stale_computers", remediate::stale_target_key(domain.computer), "Disable computer old-pc$ (last logon 200 days ago)",
       1, "LDAP operation result: rc=51 (busy)"},
      {"clear_passwd_notreqd", remediate::notreqd_target_key(domain.user), "Require a password for nopw", 1,
       "LDAP operation result: rc=51 (busy)"},
      // The four groups' searches, the reads of old and Helpdesk, then of deep.
      {"remove_disabled_privileged", remediate::unprivilege_target_key(domain.old, domain.admins),
       "Remove old from Domain Admins", 7, "Could not check "},
  };
  FakeLdapServer server(domain.script());
  FixApp f(server);
  for (const auto& k : kinds) {
    for (int fail = 0; fail <= k.searches; ++fail) {
      for (bool cut : {false, true}) {
        if (fail == 0 && cut) continue;
        SCOPED_TRACE(k.kind + " failing search " + std::to_string(fail) + (cut ? " (cut)" : ""));
        *domain.fail = fail;
        *domain.cut = cut;
        auto mark = f.app.audit_mark();
        const size_t modified = modifies(server);
        for (const std::string stage : {"preview", "apply"}) {
          auto page = f.fix({{"kind", k.kind}, {"stage", stage}, {"t0", k.key}});
          ASSERT_EQ(page.status, 200);
          if (fail == 0) {
            EXPECT_TRUE(has(page.body, k.line)) << page.body;
            continue;
          }
          EXPECT_TRUE(has(page.body, "id=\"fix-error\"")) << page.body;
          if (!cut) EXPECT_TRUE(has(page.body, k.text)) << page.body;
          if (cut && k.kind == "remove_disabled_privileged") EXPECT_TRUE(has(page.body, k.text)) << page.body;
          EXPECT_FALSE(has(page.body, "Nothing to change"));
          EXPECT_FALSE(has(page.body, "Nothing needed changing"));
        }
        if (fail == 0) {
          EXPECT_EQ(modifies(server), modified + 1);
          EXPECT_EQ(f.app.audit_since(mark).size(), 1u);
        } else {
          EXPECT_EQ(modifies(server), modified);
          EXPECT_TRUE(f.app.audit_since(mark).empty());
        }
      }
    }
  }
}

}  // namespace
}  // namespace dorvane::pages
