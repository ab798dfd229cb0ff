// The changes of the fixes: the finder's current targets whose key was posted become changes
// (never a domain controller), and the one modification of each change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory/ad_constants.hpp"
#include "ldap/messages.hpp"
#include "remediate/fix_changes.hpp"
#include "support/scripted_directory.hpp"
#include "util/clock.hpp"

namespace dorvane::remediate {
namespace {

using namespace test::scripted_directory;

const std::string kBase = "DC=ad,DC=lan";

// lastLogonTimestamp of a Unix time.
std::string filetime(int64_t unix_seconds) {
  return std::to_string((unix_seconds + directory::kFiletimeUnixOffset) * directory::kTicksPerSecond);
}

TEST(FixChanges, AStaleDomainControllerIsNeverDisabledEvenWhenItsKeyIsPosted) {
  const int64_t now = unix_now();
  const std::string dc_dn = "CN=DC9,OU=Domain Controllers," + kBase, pc_dn = "CN=PC9,CN=Computers," + kBase;
  const std::string rodc_dn = "CN=RODC9,OU=Domain Controllers," + kBase;  // a read-only DC's account
  FakeLdapServer server([&](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest && req.scope == 2) {
      s.entry(req.id, dc_dn, {{"sAMAccountName", {"DC9$"}}, {"userAccountControl", {"532480"}},
                              {"lastLogonTimestamp", {filetime(now - 200 * directory::kSecondsPerDay)}}});
      s.entry(req.id, rodc_dn, {{"sAMAccountName", {"RODC9$"}}, {"userAccountControl", {"83890176"}},
                                {"lastLogonTimestamp", {filetime(now - 200 * directory::kSecondsPerDay)}}});
      s.entry(req.id, pc_dn, {{"sAMAccountName", {"PC9$"}}, {"userAccountControl", {"4096"}},
                              {"lastLogonTimestamp", {filetime(now - 200 * directory::kSecondsPerDay)}}});
    }
    s.answer(req);
  });
  const KeySet keys = {stale_target_key(dc_dn), stale_target_key(rodc_dn), stale_target_key(pc_dn)};
  Result<std::vector<Fix>> changes = fail("not run");
  test::on_directory(server, kBase, [&](directory::DirectoryConnection& conn) -> asio::awaitable<void> {
    changes = co_await find_changes(conn.handle, kBase, FixKind::DisableStaleComputers, keys);
  });
  ASSERT_TRUE(changes) << changes.error();
  ASSERT_EQ(changes->size(), 1u);
  const auto& fix = std::get<DisableComputer>(changes->front());
  EXPECT_EQ(fix.dn, pc_dn);
  const EntryChange change = entry_change(changes->front());
  EXPECT_EQ(change.dn, pc_dn);
  EXPECT_EQ(change.mod.values, std::vector<std::string>{"4098"});
}

TEST(FixChanges, TheModificationOfEachChange) {
  struct Case {
    Fix fix;
    std::string dn, attr;
    ldap::Mod::Op op;
    std::string value;
  };
  const std::vector<Case> cases = {
      {DisableComputer{"CN=pc", "pc$", 100, 4096}, "CN=pc", "userAccountControl", ldap::Mod::Op::Replace, "4098"},
      {DisableComputer{"CN=pc", "pc$", 100, 4098}, "CN=pc", "userAccountControl", ldap::Mod::Op::Replace, "4098"},
      {ClearPasswdNotreqd{"CN=u", "u", 544}, "CN=u", "userAccountControl", ldap::Mod::Op::Replace, "512"},
      {ClearPasswdNotreqd{"CN=u", "u", 66080}, "CN=u", "userAccountControl", ldap::Mod::Op::Replace, "66048"},
      {RemoveMember{"CN=u", "u", "CN=g", "g"}, "CN=g", "member", ldap::Mod::Op::Delete, "CN=u"},
      {MachineQuota{kBase, 10}, kBase, "ms-DS-MachineAccountQuota", ldap::Mod::Op::Replace, "0"},
  };
  for (const auto& c : cases) {
    const EntryChange change = entry_change(c.fix);
    EXPECT_EQ(change.dn, c.dn);
    EXPECT_EQ(change.mod.attr, c.attr);
    EXPECT_EQ(change.mod.op, c.op);
    EXPECT_EQ(change.mod.values, std::vector<std::string>{c.value}) << c.dn;
  }
}

}  // namespace
}  // namespace dorvane::remediate
