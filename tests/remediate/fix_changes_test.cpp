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
  EXPECT_EQ(fix.user_account_control, 4096);
}

// What each change sends, given what its entry holds when it is applied (the scan may have read
// something else): userAccountControl and the quota are swapped from the value read now, so a
// flag another administrator set since the scan stays; a change already in place sends nothing.
TEST(FixChanges, TheModifyOfEachChangeIsWorkedOutFromTheValueReadNow) {
  struct Case {
    const char* what;
    Fix fix;
    std::string attr, stored;  // the attribute the entry is read for and what it holds
    std::string dn;
    std::vector<std::string> sent;  // "-old", "+new" per modification of the one modify; empty: none sent
  };
  const std::vector<Case> cases = {
      {"disable", DisableComputer{"CN=pc", "pc$", 100, 4096}, "userAccountControl", "4096", "CN=pc", {"-4096", "+4098"}},
      {"disable, delegation set since the scan", DisableComputer{"CN=pc", "pc$", 100, 4096}, "userAccountControl",
       "528384", "CN=pc", {"-528384", "+528386"}},
      {"disabled since the scan", DisableComputer{"CN=pc", "pc$", 100, 4096}, "userAccountControl", "4098", "CN=pc", {}},
      {"require a password", ClearPasswdNotreqd{"CN=u", "u", 544}, "userAccountControl", "544", "CN=u", {"-544", "+512"}},
      {"require a password, disabled since the scan", ClearPasswdNotreqd{"CN=u", "u", 544}, "userAccountControl", "546",
       "CN=u", {"-546", "+514"}},
      {"zero the quota", MachineQuota{kBase, 10}, "ms-DS-MachineAccountQuota", "10", kBase, {"-10", "+0"}},
      {"quota zeroed since", MachineQuota{kBase, 10}, "ms-DS-MachineAccountQuota", "0", kBase, {}},
      {"remove a member", RemoveMember{"CN=u", "u", "CN=g", "g"}, "", "", "CN=g", {"-CN=u"}},
  };
  for (const auto& c : cases) {
    FakeLdapServer server([&](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op == op::kSearchRequest) s.entry(req.id, req.dn, {{c.attr, {c.stored}}});
      s.answer(req);
    });
    std::string got;
    test::on_directory(server, kBase, [&](directory::DirectoryConnection& conn) -> asio::awaitable<void> {
      got = text_of(co_await apply_change(conn.handle, c.fix));
    });
    EXPECT_EQ(got, "ok") << c.what;
    auto modifies = of_kind(server.requests(), op::kModifyRequest);
    std::vector<std::string> sent;
    for (const auto& m : modifies) {
      EXPECT_EQ(m.dn, c.dn) << c.what;
      for (const auto& mod : m.mods) {
        if (!c.attr.empty()) EXPECT_EQ(mod.attr, c.attr) << c.what;
        for (const auto& v : mod.values) sent.push_back((mod.op == ldap::Mod::Op::Delete ? "-" : "+") + v);
      }
    }
    EXPECT_LE(modifies.size(), 1u) << c.what;
    EXPECT_EQ(sent, c.sent) << c.what;
  }
}

}  // namespace
}  // namespace dorvane::remediate
