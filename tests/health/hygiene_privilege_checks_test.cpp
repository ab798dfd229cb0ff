// Checks 11-14 and the scans they judge: the stale boundary and the list limit as tables, the
// password flags, the delegation names, and against a scripted directory the privileged scan
// walking nested groups and failing whenever one of its requests fails.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "directory/ad_constants.hpp"
#include "health/hygiene_checks.hpp"
#include "health/policy_checks.hpp"
#include "health/privilege_checks.hpp"
#include "ldap/messages.hpp"
#include "remediate/fix.hpp"
#include "support/scripted_directory.hpp"
#include "support/scripted_groups.hpp"

namespace dorvane::health {
namespace {

using namespace test::scripted_directory;
using test::scripted_groups::GroupDirectory;
using directory::kFiletimeUnixOffset;
using directory::kSecondsPerDay;
using directory::kStaleSeconds;
using directory::kTicksPerSecond;
// The scans the checks judge.
using directory::Membership;
using directory::password_flag_scan_from;
using directory::PasswordFlagScan;
using directory::PrivilegedGroupRead;
using directory::PrivilegedScan;
using directory::stale_scan_from;
using directory::StaleScan;

const std::string kBase = "DC=ad,DC=lan";
constexpr int64_t kNow = 1800000000;

// lastLogonTimestamp of a Unix time.
std::string filetime(int64_t unix_seconds) { return std::to_string((unix_seconds + kFiletimeUnixOffset) * kTicksPerSecond); }

Entry computer(const std::string& name, std::optional<int64_t> last_logon, int64_t uac = 4096) {
  ldap::AttrValues attrs = {{"sAMAccountName", {name + "$"}}, {"userAccountControl", {std::to_string(uac)}}};
  if (last_logon) attrs.push_back({"lastLogonTimestamp", {filetime(*last_logon)}});
  return Entry{"CN=" + name + ",CN=Computers," + kBase, std::move(attrs), {}};
}

TEST(StaleComputers, TheNinetyDayBoundary) {
  struct Case {
    const char* what;
    std::optional<int64_t> seconds_back;
    int64_t uac;
    bool stale;
    int64_t days;
  };
  const std::vector<Case> cases = {
      {"exactly 90 days", kStaleSeconds, 4096, false, 0},
      {"90 days and one second", kStaleSeconds + 1, 4096, true, 90},
      {"91 days", 91 * kSecondsPerDay, 4096, true, 91},
      {"yesterday", kSecondsPerDay, 4096, false, 0},
      {"never logged on", std::nullopt, 4096, false, 0},
      {"disabled and old", 400 * kSecondsPerDay, 4098, false, 0},
  };
  for (const auto& c : cases) {
    std::optional<int64_t> last;
    if (c.seconds_back) last = kNow - *c.seconds_back;
    const StaleScan scan = stale_scan_from({computer("pc", last, c.uac)}, kNow);
    EXPECT_EQ(scan.enabled_computers, c.uac == 4098 ? 0u : 1u) << c.what;
    ASSERT_EQ(scan.computers.size(), c.stale ? 1u : 0u) << c.what;
    if (c.stale) EXPECT_EQ(scan.computers[0].days, c.days) << c.what;
  }
}

TEST(StaleComputers, TheListLimitOrderAndDomainControllers) {
  struct Case {
    int count;
    size_t lines;  // detail lines: the count line, the listed ones, the "more" line
    std::string last;
  };
  const std::vector<Case> cases = {
      {1, 2, "pc0$ — last logon 100 days ago"},
      {15, 16, "pc0$ — last logon 100 days ago"},  // the fewest days last
      {16, 17, "… and 1 more"},
      {20, 17, "… and 5 more"},
  };
  for (const auto& c : cases) {
    std::vector<Entry> entries;
    for (int i = c.count - 1; i >= 0; --i) entries.push_back(computer(fmt::format("pc{}", i), kNow - (100 + i) * kSecondsPerDay));
    const HealthCheck check = stale_computers_from(stale_scan_from(entries, kNow));
    EXPECT_EQ(check.status, "warn");
    EXPECT_EQ(check.summary, fmt::format("{} inactive for over 90 days", count_noun(c.count, "computer", "computers")));
    ASSERT_EQ(check.detail.size(), c.lines) << c.count;
    EXPECT_EQ(check.detail[0], fmt::format("{} enabled computer accounts", c.count));
    EXPECT_EQ(check.detail[1], fmt::format("pc{}$ — last logon {} days ago", c.count - 1, 100 + c.count - 1));  // most days first
    EXPECT_EQ(check.detail.back(), c.last);
    ASSERT_EQ(check.fixes.size(), 1u);
    EXPECT_EQ(check.fixes[0].targets.size(), static_cast<size_t>(c.count));  // every one offered
  }

  // Equal days keep the search order; a domain controller is listed but not offered.
  const StaleScan scan = stale_scan_from({computer("b", kNow - 100 * kSecondsPerDay), computer("dc", kNow - 100 * kSecondsPerDay, 532480),
                                          computer("a", kNow - 100 * kSecondsPerDay)},
                                         kNow);
  ASSERT_EQ(scan.computers.size(), 3u);
  EXPECT_EQ(scan.computers[0].name, "b$");
  EXPECT_TRUE(scan.computers[1].is_dc);
  EXPECT_EQ(scan.computers[2].name, "a$");
  const HealthCheck check = stale_computers_from(scan);
  EXPECT_EQ(check.detail[2], "dc$ — last logon 100 days ago (a domain controller: not offered for disabling)");
  ASSERT_EQ(check.fixes.size(), 1u);
  ASSERT_EQ(check.fixes[0].targets.size(), 2u);
  EXPECT_EQ(check.fixes[0].targets[0].key, remediate::stale_target_key("CN=b,CN=Computers," + kBase));
  EXPECT_EQ(check.fixes[0].targets[0].label, "b$ — last logon 100 days ago");
  EXPECT_EQ(check.fixes[0].kind, "disable_stale_computers");

  const StaleScan dc_only = stale_scan_from({computer("dc", kNow - 100 * kSecondsPerDay, 532480)}, kNow);
  EXPECT_FALSE(stale_fix_group(dc_only));
  EXPECT_EQ(stale_computers_from(dc_only).status, "warn");
  EXPECT_EQ(stale_computers_from(stale_scan_from({}, kNow)).summary, "No computer inactive for over 90 days");
  EXPECT_EQ(stale_computers_from(Result<StaleScan>(fail("boom"))).summary, "Search failed: boom");
}

// A domain controller's account is known by either flag: SERVER_TRUST_ACCOUNT on a writable
// one, PARTIAL_SECRETS_ACCOUNT on a read-only one. A stale one is listed as a domain controller
// and never offered for disabling.
TEST(StaleComputers, DomainControllersByEitherAccountFlag) {
  struct Case {
    const char* what;
    int64_t uac;
    bool dc;
  };
  const std::vector<Case> cases = {
      {"workstation", 0x1000, false},
      {"workstation trusted for delegation", 0x1000 | 0x80000, false},
      {"writable DC", 0x2000 | 0x80000, true},
      {"SERVER_TRUST_ACCOUNT alone", 0x2000, true},
      {"read-only DC", 0x04000000 | 0x01000000 | 0x1000, true},
      {"PARTIAL_SECRETS_ACCOUNT beside WORKSTATION_TRUST_ACCOUNT", 0x04000000 | 0x1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(directory::is_domain_controller_account(c.uac), c.dc);
    const StaleScan scan = stale_scan_from({computer("srv", kNow - 100 * kSecondsPerDay, c.uac)}, kNow);
    ASSERT_EQ(scan.computers.size(), 1u);
    EXPECT_EQ(scan.computers[0].is_dc, c.dc);
    const HealthCheck check = stale_computers_from(scan);
    EXPECT_EQ(check.status, "warn");
    ASSERT_EQ(check.detail.size(), 2u);
    EXPECT_EQ(check.detail[1], c.dc ? "srv$ — last logon 100 days ago (a domain controller: not offered for disabling)"
                                    : "srv$ — last logon 100 days ago");
    EXPECT_EQ(check.fixes.size(), c.dc ? 0u : 1u);
    EXPECT_EQ(stale_fix_group(scan).has_value(), !c.dc);
  }
}

Entry user(const std::string& name, int64_t uac, std::optional<std::string> pwd_last_set = "133000000000000000") {
  ldap::AttrValues attrs = {{"sAMAccountName", {name}}, {"userAccountControl", {std::to_string(uac)}}};
  if (pwd_last_set) attrs.push_back({"pwdLastSet", {*pwd_last_set}});
  return Entry{"CN=" + name + ",CN=Users," + kBase, std::move(attrs), {}};
}

TEST(PasswordHygiene, FlagsCountsAndVerdicts) {
  const PasswordFlagScan scan = password_flag_scan_from(
      {user("both", 512 | 0x20 | 0x10000), user("svc", 66048), user("fresh", 512, "0"), user("unset", 512, std::nullopt),
       user("off", 546)});
  EXPECT_EQ(scan.enabled_users, 4u);
  EXPECT_EQ(scan.must_change, 2u);
  EXPECT_EQ(scan.never_expires, (std::vector<std::string>{"both", "svc"}));
  ASSERT_EQ(scan.not_required.size(), 1u);
  EXPECT_EQ(scan.not_required[0].user_account_control, 512 | 0x20 | 0x10000);
  const HealthCheck check = password_hygiene_from(scan);
  EXPECT_EQ(check.status, "fail");
  EXPECT_EQ(check.summary, "1 account can have an empty password");
  EXPECT_EQ(check.detail, (std::vector<std::string>{"4 enabled user accounts", "Password never expires: both, svc",
                                                    "Password not required: both", "2 must change password at next logon"}));
  ASSERT_EQ(check.fixes.size(), 1u);
  EXPECT_EQ(check.fixes[0].targets[0].label, "both — password not required");

  const HealthCheck warn = password_hygiene_from(password_flag_scan_from({user("svc", 66048)}));
  EXPECT_EQ(warn.status, "warn");
  EXPECT_EQ(warn.summary, "1 account with non-expiring passwords");
  EXPECT_TRUE(warn.fixes.empty());
  const HealthCheck pass = password_hygiene_from(password_flag_scan_from({user("off", 546), user("ok", 512)}));
  EXPECT_EQ(pass.status, "pass");
  EXPECT_EQ(pass.detail, std::vector<std::string>{"1 enabled user accounts"});
}

TEST(Delegation, DomainControllersCountedOthersNamed) {
  auto flagged = [](const std::string& name, int64_t group) {
    return Entry{"CN=" + name + "," + kBase, {{"sAMAccountName", {name}}, {"primaryGroupID", {std::to_string(group)}}}, {}};
  };
  const HealthCheck pass = delegation_from(std::vector<Entry>{flagged("DC1$", 516), flagged("DC2$", 516)});
  EXPECT_EQ(pass.status, "pass");
  EXPECT_EQ(pass.detail, std::vector<std::string>{"2 domain controllers hold the flag legitimately"});
  const HealthCheck warn = delegation_from(std::vector<Entry>{flagged("DC1$", 516), flagged("web", 513), flagged("", 513)});
  EXPECT_EQ(warn.status, "warn");
  EXPECT_EQ(warn.summary, "1 account outside the DCs");
  EXPECT_EQ(warn.detail, (std::vector<std::string>{"1 domain controller hold the flag legitimately", "Unconstrained: web"}));
  EXPECT_TRUE(warn.fixes.empty());
  EXPECT_TRUE(warn.remediation);
}

// A domain whose Domain Admins holds a disabled account directly and the group Helpdesk, which
// holds a disabled account of its own and Domain Admins again; Administrators holds Domain
// Admins. Enterprise Admins and Schema Admins are not in it.
GroupDirectory nested_admins() {
  GroupDirectory d{kBase};
  const auto old = d.user("old", 514), on = d.user("on", 512), deep = d.user("deep", 546);
  const auto helpdesk = d.group("Helpdesk", {deep});
  const auto admins = d.group("Domain Admins", {old, on, helpdesk}, true);
  d.add_member(helpdesk, admins);
  d.group("Administrators", {admins}, true);
  return d;
}

Result<PrivilegedScan> privileged_scan(const GroupDirectory& d, std::vector<FakeRequest>* sent = nullptr) {
  FakeLdapServer server(d.script());
  std::optional<Result<PrivilegedScan>> scan;
  on_directory(server, kBase, [&](directory::DirectoryConnection& conn) -> asio::awaitable<void> {
    scan.emplace(co_await directory::find_disabled_privileged(conn.handle, kBase));
  });
  if (sent) *sent = server.requests();
  if (!scan) return fail("the scan did not run");
  return std::move(*scan);
}

// The nesting is followed through the groups' member values, without the IN_CHAIN rule: each
// group once, the cycle stopped, the memberships that grant the rights offered.
TEST(PrivilegedGroups, NestedGroupsAreWalkedThroughTheirMembers) {
  std::vector<FakeRequest> sent;
  const auto scan = privileged_scan(nested_admins(), &sent);
  ASSERT_TRUE(scan) << scan.error();
  for (const auto& r : sent) EXPECT_EQ(r.filter.find("1.2.840.113556.1.4.1941"), std::string::npos) << r.dn;
  EXPECT_EQ(scan->members_seen, 6u);  // three accounts in each of the two groups
  EXPECT_EQ(scan->groups, (std::vector<PrivilegedGroupRead>{{"Domain Admins", 3}, {"Administrators", 3}}));
  const std::string admins = "CN=Domain Admins,CN=Users," + kBase, helpdesk = "CN=Helpdesk,CN=Users," + kBase;
  ASSERT_EQ(scan->findings.size(), 2u);
  EXPECT_EQ(scan->findings[0].name, "old");
  EXPECT_EQ(scan->findings[0].groups, (std::vector<std::string>{"Domain Admins", "Administrators"}));
  EXPECT_EQ(scan->findings[0].via, (std::vector<Membership>{{admins, "Domain Admins"}}));
  EXPECT_EQ(scan->findings[1].name, "deep");
  EXPECT_EQ(scan->findings[1].via, (std::vector<Membership>{{helpdesk, "Helpdesk"}}));

  const HealthCheck check = privileged_groups_from(*scan);
  EXPECT_EQ(check.status, "warn");
  EXPECT_EQ(check.summary, "2 accounts disabled but still in a privileged group");
  EXPECT_EQ(check.detail, (std::vector<std::string>{"Domain Admins: 3 accounts", "Administrators: 3 accounts",
                                                    "Disabled but still privileged: old (in Domain Admins, Administrators)",
                                                    "Disabled but still privileged: deep (in Domain Admins, Administrators)"}));
  ASSERT_EQ(check.fixes.size(), 1u);
  ASSERT_EQ(check.fixes[0].targets.size(), 2u);
  EXPECT_EQ(check.fixes[0].targets[0].label, "Remove old from Domain Admins (grants Domain Admins, Administrators)");
  EXPECT_EQ(check.fixes[0].targets[1].key, remediate::unprivilege_target_key("CN=deep,CN=Users," + kBase, helpdesk));

  // No disabled member: the pass counts the accounts with the nesting expanded.
  PrivilegedScan clean = *scan;
  clean.findings.clear();
  EXPECT_EQ(privileged_groups_from(clean).summary,
            "6 accounts across the four privileged groups, nested groups expanded, all enabled");
  EXPECT_EQ(privileged_groups_from(PrivilegedScan{}).summary, "No privileged groups readable with this bind account");
}

// Whatever request of the scan fails (the search for a group, the read of a member or of a
// nested group; a result code or a cut connection), the scan fails with the text and the check
// fails with it: never a pass, never "nothing to change".
TEST(PrivilegedGroups, AnyFailedRequestFailsTheScanAndTheCheck) {
  struct Case {
    std::string what;                          // a group's name or a DN
    bool cut;                                  // the connection is cut instead of refused
    std::string prefix;                        // what the text begins with
  };
  const std::string users = ",CN=Users," + kBase;
  const std::vector<Case> cases = {
      {"Domain Admins", false, "Could not check Domain Admins: LDAP operation result: rc=51 (busy)"},
      {"Schema Admins", false, "Could not check Schema Admins: LDAP operation result: rc=51 (busy)"},
      {"Administrators", true, "Could not check Administrators: "},
      {"CN=Helpdesk" + users, false, "Could not check CN=Helpdesk" + users + ": LDAP operation result: rc=51 (busy)"},
      {"CN=old" + users, true, "Could not check CN=old" + users + ": "},
      {"CN=deep" + users, false, "Could not check CN=deep" + users + ": LDAP operation result: rc=51"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GroupDirectory d = nested_admins();
    d.names["Schema Admins"] = "CN=Domain Admins" + users;  // found, so that its search can fail
    if (c.cut)
      d.cut.insert(c.what);
    else
      d.codes[c.what] = 51;
    const auto scan = privileged_scan(d);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().rfind(c.prefix, 0), 0u) << scan.error();
    const HealthCheck check = privileged_groups_from(scan);
    EXPECT_EQ(check.status, "fail");
    EXPECT_EQ(check.summary, scan.error());
    EXPECT_TRUE(check.fixes.empty());
  }
}

// Every check that scans the directory for a fix shows a scan that failed with its text: the
// privileged check fails, the others are not judged (skip); none passes.
TEST(ScanningChecks, AFailedScanIsShownWithItsTextNeverAsAPass) {
  using Check = std::function<asio::awaitable<HealthCheck>(Handle&, const HealthContext&)>;
  const std::vector<std::pair<Check, std::string>> checks = {
      {machine_account_quota, "skip"}, {delegation, "skip"},       {privileged_groups, "fail"},
      {stale_computers, "skip"},       {password_hygiene, "skip"},
  };
  for (bool cut : {false, true}) {
    FakeLdapServer server([cut](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op != op::kSearchRequest) return s.answer(req);
      if (cut) return s.close();
      s.answer(req, 51, "", "busy");
    });
    for (const auto& [run, status] : checks) {
      HealthCheck check;
      on_directory(server, kBase, [&](directory::DirectoryConnection& conn) -> asio::awaitable<void> {
        HealthContext ctx;
        ctx.base_dn = kBase;
        check = co_await run(conn.handle, ctx);
      });
      SCOPED_TRACE(check.id + (cut ? " (cut)" : ""));
      EXPECT_EQ(check.status, status);
      if (!cut) EXPECT_NE(check.summary.find("LDAP operation result: rc=51 (busy)"), std::string::npos) << check.summary;
      EXPECT_GT(check.summary.size(), 20u) << check.summary;
      EXPECT_TRUE(check.fixes.empty());
    }
  }
}

}  // namespace
}  // namespace dorvane::health
