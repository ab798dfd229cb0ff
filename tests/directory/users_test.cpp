// The user accounts against a scripted LDAP server: the Locked state read from the DC's
// computed flags, and a create that stops after its first write saying how far it got.
#include "directory/users.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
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
  // The list asks for the computed flags with the other attributes.
  const auto& attrs = user_row_attributes();
  EXPECT_NE(std::find(attrs.begin(), attrs.end(), kAccountControlComputed), attrs.end());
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
    std::string prefix;  // what the failure text begins with; empty: no claim of an account
  };
  const std::vector<Case> cases = {
      {0, ""},
      {1, "the account 'ann' was created but its password was not set: "},
      {2, "the account 'ann' was created but it was not enabled: "},
  };
  for (const auto& c : cases) {
    FakeLdapServer server(cut_after_writes(c.answered));
    std::string got;
    on_directory(server, [&](DirectoryConnection& conn) -> asio::awaitable<void> {
      NewUser user{"ann", "Ann", "", "", "Pw-1-long-enough"};
      got = text_of(co_await create_user(conn, user));
    });
    ASSERT_NE(got, "ok") << c.answered;
    if (c.prefix.empty()) {
      EXPECT_EQ(got.find("was created"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got.rfind(c.prefix, 0), 0u) << got;
      EXPECT_GT(got.size(), c.prefix.size()) << "the transport's text follows";
    }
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
