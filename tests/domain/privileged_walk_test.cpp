// The privileged scan's walk through member values against the test DC gives the answer of the
// DC's own in-chain searches: for each privileged group, as many accounts inside it and the same
// disabled ones, with nested groups and a cycle of its own making (unique names, removed after).
// Other tests change the DC meanwhile, so the two answers are compared up to three times.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "directory/account_control.hpp"
#include "directory/account_scans.hpp"
#include "directory/ad_constants.hpp"
#include "directory/connection.hpp"
#include "directory/lookups.hpp"
#include "support/directory_app.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/ldapmodify.hpp"
#include "support/testdc.hpp"
#include "util/text.hpp"

namespace dorvane::directory {
namespace {

// Per privileged group: the number of accounts inside it and the disabled ones (lower-cased DNs).
struct Answer {
  std::map<std::string, uint64_t> counts;
  std::map<std::string, std::set<std::string>> disabled;
  bool operator==(const Answer&) const = default;
};

Answer walked(const PrivilegedScan& scan) {
  Answer a;
  for (const auto& g : scan.groups) a.counts[g.name] = g.count;
  for (const auto& f : scan.findings)
    for (const auto& g : f.groups) a.disabled[g].insert(ascii_lower(f.dn));
  return a;
}

// The same question asked with the in-chain matching rule.
asio::awaitable<Answer> in_chain(Handle& handle, const std::string& base) {
  Answer a;
  for (std::string_view name : kPrivilegedGroups) {
    std::vector<std::string> attrs{"member"};
    std::string group_filter = group_named_filter(name);
    auto groups = co_await search_entries(handle, base, Scope::Subtree, std::move(group_filter), std::move(attrs));
    if (!groups || groups->empty()) continue;
    std::vector<std::string> member_attrs{"userAccountControl"};
    const std::string filter = fmt::format("(&(objectCategory=person){})", nested_member_of_filter(groups->front().dn));
    auto members = co_await search_entries(handle, base, Scope::Subtree, filter, std::move(member_attrs));
    if (!members) continue;
    a.counts[std::string(name)] = members->size();
    for (const auto& m : *members)
      if (!account_enabled(m, UnreadableControl::ShowsEnabled)) a.disabled[std::string(name)].insert(ascii_lower(m.dn));
  }
  co_return a;
}

TEST(PrivilegedWalkOnTheTestDc, GivesTheAnswerOfTheInChainSearches) {
  const test::TestDc* dc = test::testdc();
  if (dc == nullptr) GTEST_SKIP() << "no test DC (TESTDC_* not set)";
  const std::string sfx = test::unique_suffix();
  const std::string users = ",CN=Users," + dc->base_dn;
  const std::string a = "CN=pw-a-" + sfx + users, b = "CN=pw-b-" + sfx + users;
  const std::string off1 = "CN=pw-off1-" + sfx + users, on = "CN=pw-on-" + sfx + users, off2 = "CN=pw-off2-" + sfx + users;
  std::vector<std::string> made;
  auto ldif = [&](const std::string& text, bool add) {
    auto [status, out] = test::ldapmodify(*dc, text, add);
    EXPECT_EQ(status, 0) << out << "\n" << text;
  };
  auto add_user = [&](const std::string& dn, const std::string& name, int uac) {
    ldif(fmt::format("dn: {}\nobjectClass: user\nsAMAccountName: {}\nuserAccountControl: {}\n", dn, name, uac), true);
    made.push_back(dn);
  };
  add_user(off1, "pw-off1-" + sfx, 546);
  add_user(off2, "pw-off2-" + sfx, 546);
  // An enabled person without a password to give it: a contact.
  ldif(fmt::format("dn: {}\nobjectClass: contact\n", on), true);
  made.push_back(on);
  ldif(fmt::format("dn: {}\nobjectClass: group\nsAMAccountName: pw-b-{}\nmember: {}\nmember: {}\n", b, sfx, on, off2), true);
  made.push_back(b);
  ldif(fmt::format("dn: {}\nobjectClass: group\nsAMAccountName: pw-a-{}\nmember: {}\nmember: {}\n", a, sfx, off1, b), true);
  made.push_back(a);
  ldif(fmt::format("dn: {}\nchangetype: modify\nadd: member\nmember: {}\n", b, a), false);  // the cycle
  ldif(fmt::format("dn: CN=Domain Admins{}\nchangetype: modify\nadd: member\nmember: {}\n", users, a), false);

  Answer by_walk, by_chain;
  std::string error;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(test::run_io([&]() -> asio::awaitable<void> {
      const auto target = dc->target(dc->ldap_url, false);
      auto conn = co_await connect_with_base(target);
      if (!conn) {
        error = conn.error();
        co_return;
      }
      auto scan = co_await find_disabled_privileged(conn->handle, conn->base_dn);
      if (!scan) {
        error = scan.error();
        co_return;
      }
      by_walk = walked(*scan);
      by_chain = co_await in_chain(conn->handle, conn->base_dn);
    }));
    if (error.empty() && by_walk == by_chain) break;
  }
  EXPECT_EQ(error, "");
  EXPECT_EQ(by_walk.counts, by_chain.counts);
  EXPECT_EQ(by_walk.disabled, by_chain.disabled);
  for (const std::string group : {"Domain Admins", "Administrators"}) {
    EXPECT_EQ(by_walk.disabled[group].count(ascii_lower(off1)), 1u) << group;
    EXPECT_EQ(by_walk.disabled[group].count(ascii_lower(off2)), 1u) << group;
  }

  for (auto it = made.rbegin(); it != made.rend(); ++it) ldif("dn: " + *it + "\nchangetype: delete\n", false);
}

}  // namespace
}  // namespace dorvane::directory
