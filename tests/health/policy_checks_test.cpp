// Checks 8 to 10: the judgements of the password policy, the machine account quota (with its
// fix group) and dSHeuristics from given entries, with the number rules as tables; and the
// reads each check makes, against a scripted directory.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "health/policy_checks.hpp"
#include "ldap/messages.hpp"
#include "support/scripted_directory.hpp"

namespace dorvane::health {
namespace {

using namespace test::scripted_directory;

const std::string kBase = "DC=ad,DC=lan";
const std::string kConfig = "CN=Configuration,DC=ad,DC=lan";
// Active Directory stores durations as negative counts of 100-nanosecond steps. A day is 86400
// seconds times 10,000,000 steps, and a minute is 60 times that many, so the 42-day maximum age
// below is stored as -36288000000000.
constexpr int64_t kDay = 864000000000;
constexpr int64_t kMinute = 600000000;

Entry domain_object(ldap::AttrValues attrs) { return Entry{kBase, std::move(attrs), {}}; }

// The check's judgement of a domain object holding `attrs`, as the directory reads it.
HealthCheck judged(ldap::AttrValues attrs) {
  // The attributes go through `stored_policy` first, so the tables below also cover how stored
  // text is read, such as a missing value or one that is not a number, and not just the judgement
  // of a finished policy.
  return password_policy_from(directory::stored_policy(domain_object(std::move(attrs))));
}

// A policy with nothing weak about it; each case changes it.
ldap::AttrValues strong_policy() {
  // The length sits right at its limit: 7 is not weak, while 6 already warns. Raising it here
  // would not break the cases that replace it, but the summaries that quote 7 would no longer
  // match.
  return {{"minPwdLength", {"7"}},          {"pwdProperties", {"1"}},
          {"pwdHistoryLength", {"24"}},     {"maxPwdAge", {std::to_string(-42 * kDay)}},
          {"lockoutThreshold", {"5"}},      {"lockoutDuration", {std::to_string(-30 * kMinute)}}};
}

ldap::AttrValues with(ldap::AttrValues attrs, const std::string& name, std::optional<std::string> value) {
  // The old value goes first, so the attribute never appears twice, and nullopt leaves it missing
  // altogether. A replaced attribute moves to the end of the list. `attrs` is a copy, so calls can
  // be nested to change several values.
  std::erase_if(attrs, [&](const auto& a) { return a.first == name; });
  if (value) attrs.push_back({name, {*value}});
  return attrs;
}

TEST(PasswordPolicyCheck, DetailLinesWeaknessesAndVerdicts) {
  struct Case {
    const char* what;
    ldap::AttrValues attrs;
    std::string status, summary;
  };
  const std::string weaker = "Weaker than Samba's defaults: ";
  // A length of 0 or a missing length fails, and its summary names nothing else; a negative length
  // only warns. Weaknesses are joined in a fixed order, whatever the order of the attributes:
  // length, complexity, lockout, expiry, history. Complexity is the lowest bit of `pwdProperties`:
  // 17 is 16 + 1 and has it, 16 alone does not. The lowest 64-bit number means that passwords
  // never expire, and a missing age or one with a leading space, which is not read as a number, is
  // judged the same way.
  const std::vector<Case> cases = {
      {"nothing weak", strong_policy(), "pass", "Minimum 7 characters, complexity required, lockout enabled"},
      {"length 6", with(strong_policy(), "minPwdLength", "6"), "warn", weaker + "short minimum length"},
      {"length 5", with(strong_policy(), "minPwdLength", "5"), "warn", weaker + "short minimum length"},
      {"negative length", with(strong_policy(), "minPwdLength", "-3"), "warn", weaker + "short minimum length"},
      {"length 0", with(strong_policy(), "minPwdLength", "0"), "fail",
       "No minimum password length \xE2\x80\x94 an empty password is allowed"},
      {"length missing", with(strong_policy(), "minPwdLength", std::nullopt), "fail",
       "No minimum password length \xE2\x80\x94 an empty password is allowed"},
      {"everything weak",
       {{"minPwdLength", {"3"}}, {"pwdProperties", {"0"}}, {"lockoutThreshold", {"0"}}, {"pwdHistoryLength", {"0"}},
        {"maxPwdAge", {"0"}}},
       "warn", weaker + "short minimum length, complexity off, no lockout, no expiry, no history"},
      {"complexity with other bits", with(strong_policy(), "pwdProperties", "17"), "pass",
       "Minimum 7 characters, complexity required, lockout enabled"},
      {"only bit 16", with(strong_policy(), "pwdProperties", "16"), "warn", weaker + "complexity off"},
      {"no lockout", with(strong_policy(), "lockoutThreshold", "0"), "warn", weaker + "no lockout"},
      {"never expires", with(strong_policy(), "maxPwdAge", "-9223372036854775808"), "warn", weaker + "no expiry"},
      {"expiry not a number", with(strong_policy(), "maxPwdAge", " -1"), "warn", weaker + "no expiry"},
      {"expiry missing", with(strong_policy(), "maxPwdAge", std::nullopt), "warn", weaker + "no expiry"},
      {"no history", with(strong_policy(), "pwdHistoryLength", "0"), "warn", weaker + "no history"},
  };
  for (const auto& c : cases) {
    const HealthCheck check = judged(c.attrs);
    EXPECT_EQ(check.id, "password_policy");
    EXPECT_EQ(check.status, c.status) << c.what;
    EXPECT_EQ(check.summary, c.summary) << c.what;
    // The detail has five lines under every verdict, so a pass shows the same facts as a warning.
    EXPECT_EQ(check.detail.size(), 5u) << c.what;
    EXPECT_EQ(check.link.has_value(), c.status != "pass") << c.what;
    EXPECT_EQ(check.remediation.has_value(), c.status != "pass") << c.what;
    if (check.link) {
      EXPECT_EQ(check.link->label, "Open Password Policy");
      EXPECT_EQ(check.link->path, "policy");
    }
    // Comparing the optional itself with the text makes a missing remediation an ordinary
    // mismatch, where dereferencing it would be undefined.
    if (c.status == "fail")
      EXPECT_EQ(check.remediation, "Set a minimum length with `samba-tool domain passwordsettings set --min-pwd-length=8`, "
                                   "or from the Password Policy page.");
    if (c.status == "warn")
      EXPECT_EQ(check.remediation, "Samba's own defaults are 7 characters with complexity required and a 42-day maximum "
                                   "age. The Password Policy page edits these.");
  }
}

TEST(PasswordPolicyCheck, TheFiveDetailLines) {
  struct Case {
    const char* what;
    ldap::AttrValues attrs;
    // Left empty where only the lockout line matters; the loop then checks the number of lines and
    // the last one.
    std::vector<std::string> detail;
  };
  // Ages and durations are cut to whole units: 42 and a half days shows as 42, and one step short
  // of 31 minutes shows as 30. A lockout duration of 0, a missing one, one that is not a number
  // and the lowest 64-bit number all read as a lockout that lasts until an administrator ends it.
  // With a threshold of 0 the duration is not shown, even when one is stored.
  const std::vector<Case> cases = {
      {"strong", strong_policy(),
       {"Minimum length: 7", "Complexity: required", "History: 24 passwords", "Maximum age: 42 days",
        "Lockout: after 5 bad attempts, for 30 minutes"}},
      {"weak",
       {{"minPwdLength", {"0"}}, {"pwdProperties", {"0"}}, {"pwdHistoryLength", {"1"}}, {"maxPwdAge", {"0"}},
        {"lockoutThreshold", {"0"}}, {"lockoutDuration", {std::to_string(-30 * kMinute)}}},
       {"Minimum length: 0", "Complexity: not required", "History: 1 passwords", "Maximum age: passwords never expire",
        "Lockout: disabled \xE2\x80\x94 password guessing is unlimited"}},
      {"until unlocked", with(strong_policy(), "lockoutDuration", "-9223372036854775808"),
       {"Minimum length: 7", "Complexity: required", "History: 24 passwords", "Maximum age: 42 days",
        "Lockout: after 5 bad attempts, for until an administrator unlocks"}},
      {"duration 0", with(strong_policy(), "lockoutDuration", "0"), {}},
      {"duration missing", with(strong_policy(), "lockoutDuration", std::nullopt), {}},
      {"duration not a number", with(strong_policy(), "lockoutDuration", "soon"), {}},
      {"part days and minutes",
       with(with(strong_policy(), "maxPwdAge", std::to_string(-(42 * kDay + kDay / 2))), "lockoutDuration",
            std::to_string(-(30 * kMinute + kMinute - 1))),
       {"Minimum length: 7", "Complexity: required", "History: 24 passwords", "Maximum age: 42 days",
        "Lockout: after 5 bad attempts, for 30 minutes"}},
      {"no history", with(strong_policy(), "pwdHistoryLength", "0"),
       {"Minimum length: 7", "Complexity: required", "History: not kept", "Maximum age: 42 days",
        "Lockout: after 5 bad attempts, for 30 minutes"}},
  };
  for (const auto& c : cases) {
    const HealthCheck check = judged(c.attrs);
    if (c.detail.empty()) {
      // ASSERT, because the next line reads the fifth entry and would run past the end of a
      // shorter list.
      ASSERT_EQ(check.detail.size(), 5u) << c.what;
      EXPECT_EQ(check.detail[4], "Lockout: after 5 bad attempts, for until an administrator unlocks") << c.what;
    } else {
      EXPECT_EQ(check.detail, c.detail) << c.what;
    }
  }
}

TEST(MachineQuotaCheck, QuotaVerdictsAndTheFixGroup) {
  struct Case {
    const char* what;
    // Three states are kept apart: the read failed, the read worked but the attribute is not set,
    // or there is a number. The first two both skip, with different summaries.
    Result<std::optional<int64_t>> quota;
    std::string status, summary;
    std::vector<std::string> detail;
    bool fix;
  };
  // Any number above 0 warns and brings a fix; 0 and below pass without one. The detail shows the
  // stored number as it is, so -1 stays -1.
  const std::vector<Case> cases = {
      {"ten", std::optional<int64_t>(10), "warn", "Any authenticated user can join 10 machines",
       {"ms-DS-MachineAccountQuota = 10"}, true},
      {"one", std::optional<int64_t>(1), "warn", "Any authenticated user can join 1 machines",
       {"ms-DS-MachineAccountQuota = 1"}, true},
      {"zero", std::optional<int64_t>(0), "pass", "Unprivileged users cannot join machines",
       {"ms-DS-MachineAccountQuota = 0"}, false},
      {"negative", std::optional<int64_t>(-1), "pass", "Unprivileged users cannot join machines",
       {"ms-DS-MachineAccountQuota = -1"}, false},
      {"unset", std::optional<int64_t>(), "skip", "Attribute not set on this domain", {}, false},
      {"unreadable", Result<std::optional<int64_t>>(fail("DC=ad,DC=lan not found")), "skip",
       "Could not read domain object: DC=ad,DC=lan not found", {}, false},
  };
  for (const auto& c : cases) {
    const HealthCheck check = machine_account_quota_from(c.quota);
    EXPECT_EQ(check.id, "machine_account_quota");
    EXPECT_EQ(check.status, c.status) << c.what;
    EXPECT_EQ(check.summary, c.summary) << c.what;
    EXPECT_EQ(check.detail, c.detail) << c.what;
    ASSERT_EQ(check.fixes.size(), c.fix ? 1u : 0u) << c.what;
    EXPECT_EQ(check.remediation.has_value(), c.fix) << c.what;
    if (!c.fix) continue;
    EXPECT_EQ(check.remediation, "Set ms-DS-MachineAccountQuota to 0 and delegate machine joins to a specific group instead.");
    const FixGroup& group = check.fixes[0];
    EXPECT_EQ(group.kind, "zero_machine_quota");
    // The first star opens the Result and the second the optional. That holds only because the
    // `continue` above leaves just the rows with a fix, and each of those has a number.
    EXPECT_EQ(group.label, "Set the machine account quota from " + std::to_string(**c.quota) + " to 0");
    EXPECT_EQ(group.explain,
              "Only administrators, or accounts they delegate, can then join machines to the domain. Change it back on "
              "the Password Policy page.");
    EXPECT_TRUE(group.targets.empty());
  }
  // The group is also asked for directly: it is absent exactly where the check does not warn,
  // including for an unset quota.
  EXPECT_FALSE(quota_fix_group(0));
  EXPECT_FALSE(quota_fix_group(-1));
  EXPECT_FALSE(quota_fix_group(std::nullopt));
  ASSERT_TRUE(quota_fix_group(10));
  EXPECT_EQ(quota_fix_group(10)->label, "Set the machine account quota from 10 to 0");
}

TEST(AnonymousBindCheck, TheSeventhCharacterOfDsHeuristics) {
  struct Case {
    // With nullopt the attribute is left out of the entry altogether.
    std::optional<std::string> value;
    std::string status, summary;
    std::vector<std::string> detail;
  };
  const std::string unset_line = "An unset dSHeuristics means the default, which denies anonymous operations.";
  // Only a `2` as the seventh character enables anonymous operations. `00000002` has it in eighth
  // place and passes, `0000001` has another digit there, and `000000` is too short. The accented
  // letter takes two bytes in UTF-8, so in the row that starts with one, the `2` is the seventh
  // character but the eighth byte. The literals are split before the digits because a hex escape
  // takes in every hex digit that follows it.
  const std::vector<Case> cases = {
      {"0000002", "warn", "Anonymous LDAP operations are enabled", {"dSHeuristics = 0000002"}},
      {"000000200", "warn", "Anonymous LDAP operations are enabled", {"dSHeuristics = 000000200"}},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "2", "warn", "Anonymous LDAP operations are enabled",
       {"dSHeuristics = \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "2"}},  // characters, not bytes
      {"0000001", "pass", "Anonymous LDAP operations disabled", {"dSHeuristics = 0000001"}},
      {"000000", "pass", "Anonymous LDAP operations disabled", {"dSHeuristics = 000000"}},
      {"00000002", "pass", "Anonymous LDAP operations disabled", {"dSHeuristics = 00000002"}},
      {"\xC3\xA9" "000002", "warn", "Anonymous LDAP operations are enabled", {"dSHeuristics = \xC3\xA9" "000002"}},
      {"", "pass", "Anonymous LDAP operations disabled (dSHeuristics unset)", {unset_line}},
      {std::nullopt, "pass", "Anonymous LDAP operations disabled (dSHeuristics unset)", {unset_line}},
  };
  for (const auto& c : cases) {
    ldap::AttrValues attrs;
    if (c.value) attrs.push_back({"dSHeuristics", {*c.value}});
    const HealthCheck check = anonymous_bind_from(Entry{"CN=Directory Service", attrs, {}});
    EXPECT_EQ(check.id, "anonymous_bind");
    EXPECT_EQ(check.status, c.status) << c.value.value_or("(none)");
    EXPECT_EQ(check.summary, c.summary) << c.value.value_or("(none)");
    EXPECT_EQ(check.detail, c.detail);
    EXPECT_EQ(check.remediation.has_value(), c.status == "warn");
  }
}

// --- The reads, against a scripted directory -------------------------------------------------

TEST(PolicyChecksRead, WhatEachCheckAsksForAndAFailedReadSkips) {
  // Every read fails: the three checks skip with the read's text.
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) { s.answer(req, 32, "DC=ad,DC=lan", "gone"); });
  HealthContext ctx;
  ctx.base_dn = kBase;
  ctx.config_nc = kConfig;
  std::vector<HealthCheck> checks;
  // The three checks share one connection and are awaited in turn, so the results and the recorded
  // requests both come in this order, which the indexes below rely on.
  dorvane::test::on_directory(server, kBase, [&](directory::DirectoryConnection& c) -> asio::awaitable<void> {
    checks.push_back(co_await password_policy(c.handle, ctx));
    checks.push_back(co_await machine_account_quota(c.handle, ctx));
    checks.push_back(co_await anonymous_bind(c.handle, ctx));
  });
  ASSERT_EQ(checks.size(), 3u);
  const std::string text = "LDAP operation result: rc=32 (noSuchObject), dn: \"DC=ad,DC=lan\", text: \"gone\"";
  // The words before the error differ slightly from check to check, so each summary is compared in
  // full.
  EXPECT_EQ(checks[0].summary, "Could not read the domain object: " + text);
  EXPECT_EQ(checks[1].summary, "Could not read domain object: " + text);
  EXPECT_EQ(checks[2].summary, "Could not read Directory Service object: " + text);
  for (const auto& c : checks) {
    EXPECT_EQ(c.status, "skip");
    EXPECT_TRUE(c.detail.empty());
  }
  auto reqs = server.requests();
  // One request for each check: a failed read is not tried again.
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    // Scope 0 is a base search in LDAP: it reads the named object itself and nothing below it. The
    // filter matches any object, so the DN alone decides what is read.
    EXPECT_EQ(r.scope, 0);
    EXPECT_EQ(r.filter, dorvane::test::ber_filter("(objectClass=*)"));
  }
  EXPECT_EQ(reqs[0].dn, kBase);
  // The vectors are compared in order, so reordering the attributes in the check breaks this line
  // even though the directory would answer the same.
  EXPECT_EQ(reqs[0].attrs, (std::vector<std::string>{"minPwdLength", "pwdProperties", "pwdHistoryLength", "maxPwdAge",
                                                     "minPwdAge", "lockoutThreshold", "lockoutDuration",
                                                     "lockOutObservationWindow"}));
  EXPECT_EQ(reqs[1].dn, kBase);
  // This object lives in the configuration partition, so its DN is built from `config_nc`, not
  // from the domain's base DN.
  EXPECT_EQ(reqs[2].dn, "CN=Directory Service,CN=Windows NT,CN=Services," + kConfig);
  EXPECT_EQ(reqs[2].attrs, (std::vector<std::string>{"dSHeuristics"}));
}

}  // namespace
}  // namespace dorvane::health
