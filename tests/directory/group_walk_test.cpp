// The walk through groups' `member` values, against a scripted directory of nested groups, as a
// table: direct and nested members, a cycle, a group met on two paths (read once), values in
// ranges, a member outside the base DN, a read that fails or cuts the connection, and the bound
// on the groups met; then the privileged scan built on it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "directory/account_scans.hpp"
#include "directory/group_walk.hpp"
#include "directory/lookups.hpp"
#include "support/scripted_groups.hpp"

namespace dorvane::directory {
namespace {

using namespace test::scripted_groups;

// Goes both to the scripted directory, which builds its DNs below it, and to the walker, which
// leaves member DNs outside it unread.
const std::string kBase = "DC=ad,DC=lan";

// What one walk found, as names: the groups in the order met, and per account its name, whether
// it is disabled, and the groups (by their first RDN value) that list it.
struct Seen {
  std::vector<std::string> groups;
  std::vector<std::string> accounts;  // "name" or "name (disabled)", then " <- " and the holders
  // Memberwise comparison of vectors, so the order in which groups and accounts were met is part
  // of what each case expects.
  bool operator==(const Seen&) const = default;
};

// Lets a failed EXPECT_EQ print both sides readably. It stays in the namespace of Seen because
// gtest finds it by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << "groups:";
  for (const auto& g : s.groups) os << " [" << g << "]";
  os << " accounts:";
  for (const auto& a : s.accounts) os << " [" << a << "]";
  return os;
}

// Flattens a walk into comparable text. Holders are indexes into inside.groups: with groups
// Admins, Helpdesk, Tier2, holders 0 and 2 become "old (disabled) <- Admins Tier2".
Seen seen_of(const GroupInside& inside) {
  Seen s;
  for (const auto& g : inside.groups) s.groups.push_back(first_rdn_value(g));
  for (const auto& a : inside.accounts) {
    std::string line = a.name + (a.disabled ? " (disabled)" : "") + " <-";
    for (std::size_t h : a.holders) line += " " + first_rdn_value(inside.groups[h]);
    s.accounts.push_back(line);
  }
  return s;
}

// Filled by position, so a case that sets a later member has to give all those before it, the
// default bound included. With an error text set, want and reads are not looked at.
struct Case {
  std::string name;
  std::function<std::string(GroupDirectory&)> build;  // gives the DN of the group walked
  std::size_t max_groups = kMaxNestedGroups;
  Seen want;
  std::string error;  // the walk's failure text, when it fails
  std::vector<std::pair<std::string, int>> reads;  // DN (CN under CN=Users) → base reads it got
};

TEST(GroupWalk, NestingCyclesRangesAndFailures) {
  const std::string users = ",CN=Users," + kBase;
  const std::vector<Case> cases = {
      {"direct and nested members, each group once",
       [](GroupDirectory& d) {
         // In userAccountControl the bit worth 2 marks a disabled account: 514 is 512 + 2 and 546
         // is 512 + 32 + 2, while 512 alone is enabled.
         const auto deep = d.user("deep", 514), on = d.user("on", 512), old = d.user("old", 546);
         const auto tier2 = d.group("Tier2", {deep, old});
         // Tier2 stands before "on" in this list, yet "on" is expected ahead of "deep": a group's
         // own accounts are recorded before those of the groups nested in it. Tier2 is also a
         // direct member of Admins, so it is met on two paths but read once.
         const auto helpdesk = d.group("Helpdesk", {tier2, on});
         return d.group("Admins", {old, helpdesk, tier2});
       },
       kMaxNestedGroups,
       {{"Admins", "Helpdesk", "Tier2"}, {"old (disabled) <- Admins Tier2", "on <- Helpdesk", "deep (disabled) <- Tier2"}},
       "",
       {{"Tier2", 1}, {"Helpdesk", 1}, {"old", 1}}},
      {"a cycle is followed once",
       [](GroupDirectory& d) {
         // A has to exist before B can list it, so it starts empty and the loop is closed
         // afterwards by adding B to it.
         const auto u = d.user("u", 514);
         const auto a = d.group("A", {}), b = d.group("B", {a, u});
         d.add_member(a, b);
         return d.group("Admins", {a});
       },
       kMaxNestedGroups,
       {{"Admins", "A", "B"}, {"u (disabled) <- B"}},
       "",
       {{"A", 1}, {"B", 1}}},
      {"a group that holds itself",
       [](GroupDirectory& d) {
         const auto self = d.group("Self", {});
         d.add_member(self, self);
         d.add_member(self, d.user("x", 512));
         return d.group("Admins", {self});
       },
       kMaxNestedGroups,
       {{"Admins", "Self"}, {"x <- Self"}},
       "",
       {{"Self", 1}}},
      {"member values in ranges are read to the last",
       [](GroupDirectory& d) {
         const auto a = d.user("a", 514), b = d.user("b", 512), c = d.user("c", 514);
         const auto big = d.group("Big", {});
         // Replaces all attributes, so there is no plain member left and the walker must follow
         // the ranges. The first reply ends at 0, so it asks for 1-*; that answer ends at 1, so it
         // asks for 2-*, and the star in the reply marks the end. That makes the three reads
         // expected below.
         d.entries[big] = {{"objectClass", {"group"}}, {"member;range=0-0", {a}}};
         d.ranges[big + "|member;range=1-*"] = {{"member;range=1-1", {b}}};
         d.ranges[big + "|member;range=2-*"] = {{"member;range=2-*", {c}}};
         return d.group("Admins", {big});
       },
       kMaxNestedGroups,
       {{"Admins", "Big"}, {"a (disabled) <- Big", "b <- Big", "c (disabled) <- Big"}},
       "",
       {{"Big", 3}}},
      {"computers and other entries are not accounts; a DN outside the base DN is not read",
       [](GroupDirectory& d) {
         // 4098 is 4096 + 2, so the disabled bit is set and the entry would show up if computers
         // were counted. The two edits below address attributes by position and so depend on the
         // order in which d.user() lays them out.
         const auto pc = d.user("pc$", 4098);
         d.entries[pc][0].second.push_back("computer");
         d.entries[pc][1].second = {"CN=Computer,CN=Schema,CN=Configuration,DC=ad,DC=lan"};
         return d.group("Admins", {pc, "CN=far,CN=Users,DC=other,DC=lan", d.user("ok", 512)});
       },
       kMaxNestedGroups,
       {{"Admins"}, {"ok <- Admins"}},
       "",
       {{"pc$", 1}}},
      {"a nested group that cannot be read fails the walk with its text",
       [](GroupDirectory& d) {
         // The readable account beside the hidden group does not rescue the result: one unreadable
         // member fails the whole walk, so a partial list is never taken for a complete one.
         const auto hidden = d.group("Hidden", {d.user("h", 514)});
         d.codes[hidden] = 50;
         return d.group("Admins", {d.user("ok", 512), hidden});
       },
       kMaxNestedGroups,
       {},
       "Could not check CN=Hidden" + users +
           ": LDAP operation result: rc=50 (insufficientAccessRights), dn: \"\", text: \"refused\""},
      {"a member that is not there fails the walk",
       [](GroupDirectory& d) { return d.group("Admins", {"CN=gone" + std::string(",CN=Users,DC=ad,DC=lan")}); },
       kMaxNestedGroups,
       {},
       "Could not check CN=gone" + users + ": LDAP operation result: rc=32 (noSuchObject), dn: \"\", text: \"no such object\""},
      {"a member given back with nothing readable fails the walk, naming it",
       [](GroupDirectory& d) {
         const auto unseen = d.user("unseen", 514);
         // The read itself now succeeds but brings back no attributes, a different case from a
         // missing entry, which answers with rc=32.
         d.entries[unseen] = {};
         return d.group("Admins", {d.user("ok", 512), unseen});
       },
       kMaxNestedGroups,
       {},
       "Could not check CN=unseen" + users + ": its entry cannot be read by this account"},
      {"an account whose flags cannot be read fails the walk, naming it",
       [](GroupDirectory& d) {
         const auto flagless = d.user("flagless", 514);
         auto& attrs = d.entries[flagless];
         // Takes away this one attribute and keeps the rest, so the entry is still recognised as
         // an account. Its state is unknown, and the walk fails instead of counting it as enabled.
         std::erase_if(attrs, [](const auto& a) { return a.first == "userAccountControl"; });
         return d.group("Admins", {flagless});
       },
       kMaxNestedGroups,
       {},
       "Could not check CN=flagless" + users + ": its userAccountControl cannot be read by this account"},
      {"past the bound of groups the walk fails clearly",
       [](GroupDirectory& d) {
         // Three groups nest below Admins against a bound of 2. The message names "Admins", the
         // label handed to walk(), while errors about a member give its DN.
         const auto g3 = d.group("G3", {}), g2 = d.group("G2", {g3}), g1 = d.group("G1", {g2});
         return d.group("Admins", {g1});
       },
       2,
       {},
       "Could not check Admins: more than 2 groups are nested inside it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupDirectory d{kBase};
    const std::string root = c.build(d);
    // The script serves from d, whose read counts are checked afterwards, so d is declared before
    // the server and outlives it.
    FakeLdapServer server(d.script());
    std::optional<Result<GroupInside>> got;
    on_directory(server, kBase, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
      std::vector<std::string> attrs{"member"};
      // The walk starts from a group entry that is already read, so the test fetches the root
      // itself. The tables of expected reads therefore cover members only.
      auto group = co_await read_entry(conn.handle, root, std::move(attrs));
      if (!group) {
        ADD_FAILURE() << group.error();
        co_return;
      }
      GroupWalker walker(conn.handle, kBase, c.max_groups);
      got.emplace(co_await walker.walk(*group, "Admins"));
    });
    ASSERT_TRUE(got);
    if (!c.error.empty()) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error(), c.error);
      continue;
    }
    ASSERT_TRUE(*got) << got->error();
    EXPECT_EQ(seen_of(**got), c.want);
    for (const auto& [cn, n] : c.reads) EXPECT_EQ(d.reads_of("CN=" + cn + users), n) << cn;
    EXPECT_EQ(d.reads_of("CN=far,CN=Users,DC=other,DC=lan"), 0);
  }
}

// The root lists a readable account before the group that cuts the connection, so the walk is
// already under way when it breaks. Only the start of the message is compared, as the rest comes
// from the connection failure.
TEST(GroupWalk, ConnectionCutMidWalkFailsIt) {
  GroupDirectory d{kBase};
  const auto cut = d.group("Cut", {d.user("c", 514)});
  d.cut.insert(cut);
  const auto root = d.group("Admins", {d.user("a", 512), cut});
  FakeLdapServer server(d.script());
  std::optional<Result<GroupInside>> got;
  on_directory(server, kBase, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
    std::vector<std::string> attrs{"member"};
    auto group = co_await read_entry(conn.handle, root, std::move(attrs));
    if (!group) co_return;
    GroupWalker walker(conn.handle, kBase);
    got.emplace(co_await walker.walk(*group, "Admins"));
  });
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().rfind("Could not check ", 0), 0u) << got->error();
}

// The third value is where the next range starts, one past the end of this one: 0-1499 gives 1500.
// A star, a plain member attribute or an unparsable range gives none, and the values are kept in
// each of these cases. Names match ignoring case, but memberOf must not be mistaken for member.
TEST(MemberValues, WholeOrRanged) {
  const std::vector<std::tuple<ldap::AttrValues, std::vector<std::string>, std::optional<uint64_t>>> cases = {
      {{{"member", {"a", "b"}}}, {"a", "b"}, std::nullopt},
      {{{"Member", {"a"}}}, {"a"}, std::nullopt},
      {{{"member;range=0-1499", {"a", "b"}}}, {"a", "b"}, 1500},
      {{{"MEMBER;RANGE=1500-*", {"c"}}}, {"c"}, std::nullopt},
      {{{"member;range=junk", {"d"}}}, {"d"}, std::nullopt},
      {{{"memberOf", {"x"}}}, {}, std::nullopt},
  };
  for (const auto& [attrs, values, next] : cases) {
    const MemberValues got = member_values(Entry{"CN=g", attrs, {}});
    // The first attribute name labels a failure, so each case needs at least one attribute.
    EXPECT_EQ(got.values, values) << attrs[0].first;
    EXPECT_EQ(got.next, next) << attrs[0].first;
  }
}

}  // namespace
}  // namespace dorvane::directory
