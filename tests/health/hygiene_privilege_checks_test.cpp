// Checks 11-14 and the scans they judge: the stale boundary and the list limit as tables, the
// password flags, the delegation names, and against a scripted directory the privileged scan
// without IN_CHAIN.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "directory/ad_constants.hpp"
#include "health/hygiene_checks.hpp"
#include "health/privilege_checks.hpp"
#include "ldap/messages.hpp"
#include "remediate/fix.hpp"
#include "support/scripted_directory.hpp"

namespace dorvane::health {
namespace {

using namespace test::scripted_directory;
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

// A directory whose Domain Admins holds a disabled and an enabled account and which refuses the
// IN_CHAIN rule; the other three groups do not exist.
test::FakeScript no_in_chain() {
  return [](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op != op::kSearchRequest) return s.answer(req);
    const std::string admins = "CN=Domain Admins,CN=Users," + kBase;
    if (req.filter == test::ber_filter("(&(objectClass=group)(sAMAccountName=Domain Admins))")) {
      s.entry(req.id, admins, {{"member", {"CN=old,CN=Users," + kBase, "CN=on,CN=Users," + kBase, "CN=gone,CN=Users," + kBase}}});
      return s.answer(req);
    }
    if (req.scope == 2 && req.filter.find("1.2.840.113556.1.4.1941") != std::string::npos)
      return s.answer(req, 53, "", "unwilling");
    if (req.scope == 0 && req.dn == "CN=old,CN=Users," + kBase) {
      s.entry(req.id, req.dn, {{"sAMAccountName", {"old"}}, {"userAccountControl", {"514"}}});
      return s.answer(req);
    }
    if (req.scope == 0 && req.dn == "CN=on,CN=Users," + kBase) {
      s.entry(req.id, req.dn, {{"sAMAccountName", {"on"}}, {"userAccountControl", {"512"}}});
      return s.answer(req);
    }
    s.answer(req, 32, "", "no such object");
  };
}

TEST(PrivilegedGroups, WithoutInChainOnlyDirectMembersAreRead) {
  FakeLdapServer server(no_in_chain());
  PrivilegedScan scan;
  test::on_directory(server, kBase, [&](directory::DirectoryConnection& conn) -> asio::awaitable<void> {
    scan = co_await directory::find_disabled_privileged(conn.handle, kBase);
  });
  EXPECT_TRUE(scan.nested_not_followed);
  EXPECT_EQ(scan.members_seen, 2u);  // three listed, one unreadable
  EXPECT_EQ(scan.groups, (std::vector<PrivilegedGroupRead>{{"Domain Admins", 3, true}}));  // three listed
  ASSERT_EQ(scan.findings.size(), 1u);
  EXPECT_EQ(scan.findings[0].via,
            (std::vector<Membership>{{"CN=Domain Admins,CN=Users," + kBase, "Domain Admins"}}));
  const HealthCheck check = privileged_groups_from(scan);
  EXPECT_EQ(check.status, "warn");
  EXPECT_EQ(check.detail, (std::vector<std::string>{
                              "Domain Admins: 3 members (direct only)", "Disabled but still privileged: old (in Domain Admins)",
                              "Nested groups were not followed: this server did not accept LDAP_MATCHING_RULE_IN_CHAIN."}));
  ASSERT_EQ(check.fixes.size(), 1u);
  EXPECT_EQ(check.fixes[0].targets[0].label, "Remove old from Domain Admins");

  // No disabled member: the pass counts members.
  scan.findings.clear();
  EXPECT_EQ(privileged_groups_from(scan).summary, "2 members across the four privileged groups, all enabled");
  EXPECT_EQ(privileged_groups_from(PrivilegedScan{}).summary, "No privileged groups readable with this bind account");
}

}  // namespace
}  // namespace dorvane::health
