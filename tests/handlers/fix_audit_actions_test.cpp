// The fixes name their audit actions in the health room, which knows nothing of the store; they
// must be the actions of the store's catalogue that the audit page lists.
#include <gtest/gtest.h>

#include "db/audit.hpp"
#include "remediate/fix.hpp"

namespace dorvane {
namespace {

TEST(FixAuditActions, TheCataloguesActions) {
  EXPECT_EQ(remediate::kAuditRemoveMember, audit_action::kHealthFixRemoveMember);
  EXPECT_EQ(remediate::kAuditClearPasswdNotreqd, audit_action::kHealthFixClearPasswdNotreqd);
  EXPECT_EQ(remediate::kAuditDisableComputer, audit_action::kHealthFixDisableComputer);
  EXPECT_EQ(remediate::kAuditMachineQuota, audit_action::kHealthFixMachineQuota);
}

}  // namespace
}  // namespace dorvane
