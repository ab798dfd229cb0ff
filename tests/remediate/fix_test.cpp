// The fix kinds: target keys (the vectors they must match, case and separators), the change
// descriptions and what the audit rows of the four changes record (their kind and target).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remediate/fix.hpp"

namespace dorvane::remediate {
namespace {

TEST(TargetKey, KnownVectors) {
  struct Case {
    std::string word;
    std::vector<std::string> parts;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"stale", {"abc"}, "17149ac2428c1b2d"},
      {"stale", {"ABC"}, "17149ac2428c1b2d"},
      {"STALE", {"abc"}, "17149ac2428c1b2d"},
      {"unprivilege", {"a", "b"}, "5f2543239a0a06d4"},
      {"unprivilege", {"ab"}, "5540fa1c54839b55"},
  };
  for (const auto& c : cases) {
    const std::string key = c.parts.size() == 1 ? target_key(c.word, {c.parts[0]}) : target_key(c.word, {c.parts[0], c.parts[1]});
    EXPECT_EQ(key, c.key) << c.word;
  }
  EXPECT_EQ(unprivilege_target_key("a", "b"), "5f2543239a0a06d4");
  EXPECT_EQ(stale_target_key("ABC"), "17149ac2428c1b2d");
  EXPECT_EQ(notreqd_target_key("abc"), target_key("passwd_notreqd", {"abc"}));
}

TEST(TargetKey, CaseIgnoredUnicodeIncludedAndAlwaysSixteenDigits) {
  const std::string upper = "CN=ÉLODIE,OU=Ärzte,DC=AD,DC=LAN";
  const std::string lower = "cn=élodie,ou=ärzte,dc=ad,dc=lan";
  EXPECT_EQ(stale_target_key(upper), stale_target_key(lower));
  EXPECT_EQ(notreqd_target_key(upper), notreqd_target_key(lower));
  EXPECT_EQ(unprivilege_target_key(upper, "CN=Domain Admins"), unprivilege_target_key(lower, "cn=domain admins"));
  EXPECT_NE(stale_target_key(lower), notreqd_target_key(lower));
  EXPECT_NE(unprivilege_target_key("CN=a", "CN=b"), unprivilege_target_key("CN=b", "CN=a"));
  // A hash whose top digits are zero keeps them.
  EXPECT_EQ(stale_target_key("CN=PC261,CN=Computers,DC=ad,DC=lan"), "006164113fcd5939");
  for (int i = 0; i < 50; ++i) {
    const std::string key = stale_target_key("CN=pc" + std::to_string(i));
    ASSERT_EQ(key.size(), 16u) << key;
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  }
}

TEST(FixTexts, DescriptionsAndAuditRowsOfTheFourChanges) {
  struct Case {
    Fix fix;
    std::string description;
    FixKind kind;
    std::string target;
  };
  const std::vector<Case> cases = {
      {RemoveMember{"CN=old,CN=Users,DC=x", "old", "CN=Domain Admins,CN=Users,DC=x", "Domain Admins"},
       "Remove old from Domain Admins", FixKind::RemoveDisabledPrivileged, "old from Domain Admins"},
      {ClearPasswdNotreqd{"CN=svc,CN=Users,DC=x", "svc", 544}, "Require a password for svc", FixKind::ClearPasswdNotreqd,
       "svc"},
      {DisableComputer{"CN=PC1,CN=Computers,DC=x", "PC1", 120, 4096}, "Disable computer PC1 (last logon 120 days ago)",
       FixKind::DisableStaleComputers, "PC1"},
      {MachineQuota{"DC=x", 10}, "Set ms-DS-MachineAccountQuota from 10 to 0", FixKind::ZeroMachineQuota, "10 -> 0"},
      {MachineQuota{"DC=x", -2}, "Set ms-DS-MachineAccountQuota from -2 to 0", FixKind::ZeroMachineQuota, "-2 -> 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fix_description(c.fix), c.description);
    const FixAudit audit = fix_audit(c.fix);
    EXPECT_EQ(audit.kind, c.kind) << c.description;
    EXPECT_EQ(audit.target, c.target) << c.description;
  }
}

TEST(FixTexts, TheQuotaGroupLabel) {
  EXPECT_EQ(zero_machine_quota_label(10), "Set the machine account quota from 10 to 0");
  EXPECT_EQ(kQuotaTargetKey, "quota");
}

}  // namespace
}  // namespace dorvane::remediate
