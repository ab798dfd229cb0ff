// The user accounts against a scripted LDAP server: the Locked state read from the DC's
// computed flags (asked only for the users with a lockout time), and a create that stops after its first write saying how far it got.
#include "directory/users.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/scripted_directory.hpp"

namespace dorvane::directory {
namespace {

using namespace test::example_dc;

TEST(ReadUsers, LockedIsTheComputedLockoutBitWhenTheDcGivesIt) {
  struct Case {
    const char* what;
    ldap::AttrValues attrs;
    bool locked;
  };
  const std::vector<Case> cases = {
      {"lockoutTime set, the lockout run out", {{"lockoutTime", {"133000000000000000"}}, {kAccountControlComputed, {"0"}}}, false},
      {"locked now", {{"lockoutTime", {"133000000000000000"}}, {kAccountControlComputed, {"16"}}}, true},
      {"locked, the password expired too", {{"lockoutTime", {"1"}}, {kAccountControlComputed, {"8388624"}}}, true},
      {"only the password expired", {{"lockoutTime", {"0"}}, {kAccountControlComputed, {"8388608"}}}, false},
      {"no computed flags: lockoutTime", {{"lockoutTime", {"5"}}}, true},
      {"no computed flags, lockoutTime 0", {{"lockoutTime", {"0"}}}, false},
      {"computed flags not a number: lockoutTime", {{"lockoutTime", {"5"}}, {kAccountControlComputed, {"x"}}}, true},
  };
  for (const auto& c : cases) {
    ldap::Entry e;
    e.dn = "CN=u," + kBase;
    e.attrs = c.attrs;
    e.attrs.push_back({"sAMAccountName", {"u"}});
    std::vector<ldap::Entry> entries{e};
    auto rows = read_users(std::move(entries));
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0].locked, c.locked) << c.what;
  }
  // A row's attributes include the computed flags (the list reads them in a search of their own).
  const auto& attrs = user_row_attributes();
  EXPECT_NE(std::find(attrs.begin(), attrs.end(), kAccountControlComputed), attrs.end());
}

// The list reads the DC's computed flags only for the users whose lockout time is set, in a search
// of its own, and matches them to the rows by DN: a lockout run out is not shown, one in force
// is, and a user the flags' search does not give stays judged by its lockout time. When no user
// has a lockout time, that search is not sent at all.
TEST(ListUsers, TheComputedFlagsAreReadOnlyForUsersWithALockoutTime) {
  const std::string users_filter = test::ber_filter(kUserAccountsFilter);
  const std::string lockouts_filter = test::ber_filter(kUsersWithLockoutTimeFilter);
  for (const bool any_lockout : {true, false}) {
    SCOPED_TRACE(any_lockout);
    auto lockout_searches = std::make_shared<int>(0);
    auto list_asked_flags = std::make_shared<bool>(false);
    FakeLdapServer server(dc_of(kBase, [=](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op == op::kSearchRequest && req.filter == users_filter) {
        *list_asked_flags = std::find(req.attrs.begin(), req.attrs.end(), kAccountControlComputed) != req.attrs.end();
        const std::string set = any_lockout ? "133000000000000000" : "0";
        for (const char* name : {"ann", "bob", "cat", "dan"})
          s.entry(req.id, std::string("CN=") + name + ",CN=Users," + kBase,
                  {{"sAMAccountName", {name}}, {"lockoutTime", {name == std::string("ann") ? "0" : set}}});
      } else if (req.op == op::kSearchRequest && req.filter == lockouts_filter) {
        ++*lockout_searches;
        s.entry(req.id, "CN=bob,CN=Users," + kBase, {{kAccountControlComputed, {"0"}}});   // run out
        s.entry(req.id, "CN=cat,CN=Users," + kBase, {{kAccountControlComputed, {"16"}}});  // in force
      }
      s.answer(req);
    }));
    std::vector<std::pair<std::string, bool>> got;
    on_directory(server, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
      auto rows = co_await list_users(conn);
      if (rows)
        for (const auto& r : *rows) got.emplace_back(r.username, r.locked);
    });
    EXPECT_FALSE(*list_asked_flags);
    EXPECT_EQ(*lockout_searches, any_lockout ? 1 : 0);
    using Rows = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(got, any_lockout ? (Rows{{"ann", false}, {"bob", false}, {"cat", true}, {"dan", true}})
                               : (Rows{{"ann", false}, {"bob", false}, {"cat", false}, {"dan", false}}));
  }
}

// A server that answers the first `answered` writes and then drops the connection at the next.
FakeScript cut_after_writes(int answered) {
  auto writes = std::make_shared<int>(0);
  return dc_of(kBase, [writes, answered](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kAddRequest || req.op == op::kModifyRequest) {
      if ((*writes)++ == answered) return s.close();
    }
    s.answer(req);
  });
}

TEST(CreateUser, AStopAfterTheAddSaysTheAccountWasCreatedAndHowFarItGot) {
  struct Case {
    int answered;
    std::string prefix;  // what the failure text begins with
  };
  // Each step's answer is lost (the connection cut after the request came): the step was sent
  // and may have been done, and its text says so.
  const std::vector<Case> cases = {
      {0, "the account 'ann' may not have been created: "},
      {1, "the account 'ann' was created but its password may not have been set: "},
      {2, "the account 'ann' was created but it may not have been enabled: "},
  };
  for (const auto& c : cases) {
    FakeLdapServer server(cut_after_writes(c.answered));
    std::string got;
    on_directory(server, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
      NewUser user{"ann", "Ann", "", "", "Pw-1-long-enough"};
      got = text_of(co_await create_user(conn, user));
    });
    ASSERT_NE(got, "ok") << c.answered;
    EXPECT_EQ(got.rfind(c.prefix, 0), 0u) << got;
    EXPECT_GT(got.size(), c.prefix.size()) << "the transport's text follows";
  }
  // A refusal of the password keeps its own prefix after the account's.
  FakeLdapServer refusing(dc_of(kBase, [](const FakeRequest& req, FakeLdapSession& s) {
    s.answer(req, req.op == op::kModifyRequest ? 53 : 0, "", "will not");
  }));
  std::string got;
  on_directory(refusing, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
    NewUser user{"ann", "", "", "", "pw"};
    got = text_of(co_await create_user(conn, user));
  });
  EXPECT_EQ(got, "the account 'ann' was created but its password was not set: Failed to set password (requires LDAPS): "
                 "LDAP operation result: rc=53 (unwillingToPerform), dn: \"\", text: \"will not\"");
}

}  // namespace
}  // namespace dorvane::directory
