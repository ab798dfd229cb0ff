// The groups of a domain: the label of a groupType value, the row reader, and the requests of
// the list, the changes of a group and of its members against a scripted LDAP server.
#include "directory/groups.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ldap/messages.hpp"
#include "support/scripted_accounts.hpp"

namespace dorvane::directory {
namespace {

using namespace test::scripted_accounts;
using ldap::Mod;

// The cases expect a match on the whole signed value, not a test of single bits. -2147483646 is
// 0x80000002 read as a signed 32-bit number and is "Global Security"; 2147483650 has the same low
// 32 bits but is positive in an int64_t, so it is "Other". One extra bit is enough to lose the
// label: 3 is 2 plus 1, and the form value 2 alone is "Global Distribution".
TEST(GroupTypeLabel, TheSixFormValuesAndEverythingElse) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {-2147483646, "Global Security"},     {-2147483644, "Domain Local Security"},
      {-2147483640, "Universal Security"},  {2, "Global Distribution"},
      {4, "Domain Local Distribution"},     {8, "Universal Distribution"},
      {0, "Other"},                         {-2147483643, "Other"},  // built-in local group (bit 0x1 added)
      {3, "Other"},                         {16, "Other"},
      {2147483650LL, "Other"},              {-2147483648LL, "Other"}};
  for (const auto& [value, label] : cases) EXPECT_EQ(group_type_label(value), label) << value;
}

TEST(ReadGroups, RowsFromEntries) {
  // One entry for read_groups and the row expected of it. With listed false the entry must give no
  // row, and the fields after it are placeholders that are not compared.
  struct Case {
    const char* what;
    ldap::Entry entry;
    bool listed;
    int64_t group_type;
    std::string label;
    size_t members;
    std::string description;
  };
  // A groupType that is absent, empty, not decimal ("0x8") or too large for an int64_t (twenty
  // nines) reads as 0 and still gives a row, labelled "Other"; a leading plus is accepted. The
  // members are counted whether they arrive as text or in the entry's second list, for values that
  // are not valid UTF-8, and "Member" counts as "member". Of two descriptions the first is taken.
  // Only a missing or empty sAMAccountName drops the entry.
  const std::vector<Case> cases = {
      {"global security with members",
       {"CN=A,DC=x", {{"sAMAccountName", {"A"}}, {"groupType", {"-2147483646"}}, {"member", {"CN=u1", "CN=u2", "CN=u3"}}, {"description", {"first", "second"}}}, {}},
       true, -2147483646, "Global Security", 3, "first"},
      {"plus sign", {"CN=B,DC=x", {{"sAMAccountName", {"B"}}, {"groupType", {"+8"}}}, {}}, true, 8, "Universal Distribution", 0, ""},
      {"missing groupType", {"CN=C,DC=x", {{"sAMAccountName", {"C"}}}, {}}, true, 0, "Other", 0, ""},
      {"empty groupType", {"CN=D,DC=x", {{"sAMAccountName", {"D"}}, {"groupType", {""}}}, {}}, true, 0, "Other", 0, ""},
      {"letters", {"CN=E,DC=x", {{"sAMAccountName", {"E"}}, {"groupType", {"0x8"}}}, {}}, true, 0, "Other", 0, ""},
      {"too big", {"CN=F,DC=x", {{"sAMAccountName", {"F"}}, {"groupType", {"99999999999999999999"}}}, {}}, true, 0, "Other", 0, ""},
      {"member in another case", {"CN=G,DC=x", {{"sAMAccountName", {"G"}}, {"Member", {"CN=u1"}}}, {}}, true, 0, "Other", 1, ""},
      {"member values as bytes", {"CN=H,DC=x", {{"sAMAccountName", {"H"}}}, {{"member", {"\xff", "\xfe"}}}}, true, 0, "Other", 2, ""},
      {"no name", {"CN=I,DC=x", {{"groupType", {"2"}}}, {}}, false, 0, "", 0, ""},
      {"empty name", {"CN=J,DC=x", {{"sAMAccountName", {""}}}, {}}, false, 0, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto rows = read_groups({c.entry});
    // This has to be an ASSERT: the checks below index rows[0], which does not exist if the row
    // was dropped by mistake.
    ASSERT_EQ(rows.size(), c.listed ? 1u : 0u) << c.what;
    if (!c.listed) continue;
    EXPECT_EQ(rows[0].dn, c.entry.dn) << c.what;
    EXPECT_EQ(rows[0].group_type, c.group_type) << c.what;
    EXPECT_EQ(rows[0].group_type_label, c.label) << c.what;
    EXPECT_EQ(rows[0].member_count, c.members) << c.what;
    EXPECT_EQ(rows[0].description, c.description) << c.what;
  }
}

// --- The directory requests ------------------------------------------------------------------

TEST(ListGroups, OneSubtreeSearchSortedByNameKeepingTiesInOrder) {
  // "Alpha" and "alpha" tie when case is ignored, so their order in the result must be the order
  // in which the server sent them. Both orders are run because a sort by bytes would put "Alpha"
  // first each time and pass one of them. "beta" is sent first, so handing back the rows unsorted
  // fails too.
  for (bool alpha_first : {true, false}) {
    FakeLdapServer server([&](const FakeRequest& req, FakeLdapSession& s) {
      s.entry(req.id, "CN=beta,DC=x", {{"sAMAccountName", {"beta"}}});
      if (alpha_first) s.entry(req.id, "CN=Alpha,DC=x", {{"sAMAccountName", {"Alpha"}}});
      s.entry(req.id, "CN=alpha,DC=x", {{"sAMAccountName", {"alpha"}}});
      if (!alpha_first) s.entry(req.id, "CN=Alpha,DC=x", {{"sAMAccountName", {"Alpha"}}});
      s.answer(req);
    });
    std::vector<std::string> names;
    on_directory(server, [&](directory::DirectoryConnection& c) -> asio::awaitable<void> {
      auto rows = co_await list_groups(c);
      EXPECT_TRUE(rows.ok());
      // The EXPECT above does not stop the coroutine, so the result is tested again before it is
      // dereferenced. An ASSERT cannot be used here, as it expands to a plain return, which a
      // coroutine does not allow.
      if (rows)
        for (const auto& r : *rows) names.push_back(r.name);
    });
    if (alpha_first)
      EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));
    else
      EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Alpha", "beta"}));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].dn, kBase);
    // Scope 2 is the whole subtree in an LDAP search, so groups in nested OUs are covered by the
    // single request.
    EXPECT_EQ(reqs[0].scope, 2);
    EXPECT_EQ(reqs[0].filter, ber_filter("(objectClass=group)"));
    EXPECT_EQ(reqs[0].attrs, (std::vector<std::string>{"sAMAccountName", "description", "groupType", "member"}));
  }
}

TEST(ListGroups, ASizeLimitAnswerIsAFailureWithNoRows) {
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    // A valid entry goes out before the final result code 4. The caller must get the error alone,
    // since a shortened list would look like a complete one.
    s.entry(req.id, "CN=A,DC=x", {{"sAMAccountName", {"A"}}});
    s.answer(req, 4, "", "limit");
  });
  std::string got;
  on_directory(server, [&](directory::DirectoryConnection& c) -> asio::awaitable<void> {
    auto rows = co_await list_groups(c);
    got = rows ? "rows" : rows.error();
  });
  EXPECT_EQ(got, "LDAP operation result: rc=4 (sizeLimitExceeded), dn: \"\", text: \"limit\"");
}

TEST(CreateGroup, AddRequestWithEscapedRdnAndPlainValues) {
  struct Case {
    NewGroup group;
    std::string dn;
    ldap::AttrValues attrs;
  };
  const std::vector<Case> cases = {
      {{"Sales, EMEA", "", -2147483646},
       "CN=Sales\\, EMEA,CN=Users," + kBase,
       {{"objectClass", {"top", "group"}}, {"cn", {"Sales, EMEA"}}, {"sAMAccountName", {"Sales, EMEA"}}, {"groupType", {"-2147483646"}}}},
      {{"#lead+trail ", " ", 8},
       "CN=\\#lead\\+trail\\ ,CN=Users," + kBase,
       {{"objectClass", {"top", "group"}}, {"cn", {"#lead+trail "}}, {"sAMAccountName", {"#lead+trail "}}, {"groupType", {"8"}},
        {"description", {" "}}}},
      {{" a#b", "", 2},
       "CN=\\ a#b,CN=Users," + kBase,
       {{"objectClass", {"top", "group"}}, {"cn", {" a#b"}}, {"sAMAccountName", {" a#b"}}, {"groupType", {"2"}}}},
      {{"Ünïcödé & co", "Team <one>", 16},
       "CN=Ünïcödé & co,CN=Users," + kBase,
       {{"objectClass", {"top", "group"}}, {"cn", {"Ünïcödé & co"}}, {"sAMAccountName", {"Ünïcödé & co"}}, {"groupType", {"16"}},
        {"description", {"Team <one>"}}}},
  };
  for (const auto& c : cases) {
    FakeLdapServer server;
    std::string got;
    on_directory(server, [&](directory::DirectoryConnection& conn) -> asio::awaitable<void> {
      // create_group takes the group by move, and the table is const, so each run gives away a
      // copy.
      NewGroup g = c.group;
      got = text_of(co_await create_group(conn, std::move(g)));
    });
    EXPECT_EQ(got, "ok");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].op, op::kAddRequest);
    EXPECT_EQ(reqs[0].dn, c.dn);
    EXPECT_EQ(reqs[0].attributes, c.attrs) << c.group.name;
  }
}

// Two kinds of failure are told apart. When the server answers with a result code, here 68, its
// text gets the "Failed to create group: " prefix; when the connection closes without an answer,
// the client's own text comes through bare.
TEST(CreateGroup, RefusalGetsThePrefixAClientFailureDoesNot) {
  FakeLdapServer refusing([](const FakeRequest& req, FakeLdapSession& s) { s.answer(req, 68, "", "exists"); });
  std::string got;
  on_directory(refusing, [&](directory::DirectoryConnection& c) -> asio::awaitable<void> {
    NewGroup g{"G", "", 2};
    got = text_of(co_await create_group(c, std::move(g)));
  });
  EXPECT_EQ(got, "Failed to create group: LDAP operation result: rc=68 (entryAlreadyExists), dn: \"\", text: \"exists\"");

  FakeLdapServer closing([](const FakeRequest&, FakeLdapSession& s) { s.close(); });
  on_directory(closing, [&](directory::DirectoryConnection& c) -> asio::awaitable<void> {
    NewGroup g{"G", "", 2};
    got = text_of(co_await create_group(c, std::move(g)));
  });
  // The exact wording of the closed connection is left open. The variable still holds the
  // refusal's text from the first half, so a second run that failed to assign it would be caught
  // by the "Failed to" check.
  EXPECT_NE(got, "ok");
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(got.find("Failed to"), std::string::npos) << got;
  EXPECT_EQ(got.find("LDAP operation result"), std::string::npos) << got;
}

TEST(UpdateGroup, OneReplaceOfTheDescriptionEmptyMeaningNoValues) {
  const std::string dn = "CN=Sales Team,CN=Users," + kBase;
  // Replacing an attribute with no values removes it in LDAP, which is how an empty description
  // clears the old one. Three spaces are not empty and must be written untrimmed.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"New text", {"New text"}}, {"   ", {"   "}}, {"", {}}};
  for (const auto& [description, values] : cases) {
    FakeLdapServer server(groups_directory({{"Sales Team", dn}}));
    std::string got;
    on_directory(server, [&](directory::DirectoryConnection& c) -> asio::awaitable<void> {
      got = text_of(co_await update_group(c, "Sales Team", description));
    });
    EXPECT_EQ(got, "ok");
    // The name is first resolved by a search, which the server records as well, so the modify
    // requests are picked out before counting.
    auto mods = of_kind(server.requests(), op::kModifyRequest);
    ASSERT_EQ(mods.size(), 1u);
    EXPECT_EQ(mods[0].dn, dn);
    ASSERT_EQ(mods[0].mods.size(), 1u);
    EXPECT_EQ(mods[0].mods[0].op, Mod::Op::Replace) << "'" << description << "'";
    EXPECT_EQ(mods[0].mods[0].attr, "description");
    EXPECT_EQ(mods[0].mods[0].values, values);
  }
}

TEST(UpdateAndDeleteGroup, AnUnknownNameIsNotFoundAndNothingIsWritten) {
  FakeLdapServer server(groups_directory({}));
  std::string updated, deleted;
  on_directory(server, [&](directory::DirectoryConnection& c) -> asio::awaitable<void> {
    // Both calls share one connection and one request log. Each stops after its failed search, so
    // a total of two requests shows that no modify or delete followed. The asterisk must come back
    // in the message as typed, not in its filter-escaped form.
    updated = text_of(co_await update_group(c, "No*Such", "x"));
    deleted = text_of(co_await delete_group(c, "No*Such"));
  });
  EXPECT_EQ(updated, "Group 'No*Such' not found");
  EXPECT_EQ(deleted, "Group 'No*Such' not found");
  EXPECT_EQ(server.requests().size(), 2u);  // the two lookups
}

TEST(DeleteGroup, DeletesTheFoundDnAndPrefixesARefusal) {
  const std::string dn = "CN=G1,CN=Users," + kBase;
  for (bool refuse : {false, true}) {
    // The hook sees a request first: false leaves it to the scripted directory, true says that the
    // hook has answered it. Only the delete is refused, so the lookup before it still finds the DN
    // in both runs.
    FakeLdapServer server(groups_directory({{"G1", dn}}, [&](const FakeRequest& req, FakeLdapSession& s) {
      if (!refuse || req.op != op::kDelRequest) return false;
      s.answer(req, 66, "", "has children");
      return true;
    }));
    std::string got;
    on_directory(server, [&](directory::DirectoryConnection& c) -> asio::awaitable<void> {
      got = text_of(co_await delete_group(c, "G1"));
    });
    EXPECT_EQ(got, refuse ? "Failed to delete group: LDAP operation result: rc=66 (notAllowedOnNonLeaf), dn: \"\", text: \"has children\""
                          : "ok");
    auto dels = of_kind(server.requests(), op::kDelRequest);
    ASSERT_EQ(dels.size(), 1u);
    EXPECT_EQ(dels[0].dn, dn);
  }
}

// --- Adding and removing members -------------------------------------------------------------

TEST(ChangeMember, OneModifyOfTheGroupWithTheAccountDnAsFound) {
  // The cn and the OU differ from the account name on purpose: a DN put together from "svc-backup"
  // would not match, only the one found by the search.
  const std::string user_dn = "CN=Svc Backup,OU=Service,DC=example,DC=test";
  for (bool add : {true, false}) {
    MembersDirectory d;
    d.accounts["svc-backup"] = user_dn;
    FakeLdapServer server(d.script());
    std::string got;
    on_directory(server, [&](directory::DirectoryConnection& c) -> asio::awaitable<void> {
      // (One co_await per statement: g++ 12 destroys a temporary of `x ? co_await a : co_await b` twice.)
      Status s;
      if (add)
        s = co_await add_member(c, "Staff", "svc-backup");
      else
        s = co_await remove_member(c, "Staff", "svc-backup");
      got = text_of(s);
    });
    EXPECT_EQ(got, "ok");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].filter, ber_filter("(&(objectClass=group)(sAMAccountName=Staff))"));  // the group first
    EXPECT_EQ(reqs[1].filter, ber_filter("(&(objectClass=user)(sAMAccountName=svc-backup))"));
    EXPECT_EQ(reqs[2].op, op::kModifyRequest);
    EXPECT_EQ(reqs[2].dn, kGroupDn);
    ASSERT_EQ(reqs[2].mods.size(), 1u);
    // Removal has to name the one value, as checked below. A delete of "member" without values
    // would empty the whole group.
    EXPECT_EQ(reqs[2].mods[0].op, add ? Mod::Op::Add : Mod::Op::Delete);
    EXPECT_EQ(reqs[2].mods[0].attr, "member");
    EXPECT_EQ(reqs[2].mods[0].values, std::vector<std::string>{user_dn});
  }
}

TEST(ChangeMember, FailureTexts) {
  // The number of requests shows how far a call got: 1 is the group search, 2 adds the account
  // search and 3 adds the modify. modify_rc is the result code for that last step and has no
  // effect in the rows that stop earlier.
  struct Case {
    const char* what;
    bool no_group;
    bool has_account;
    int modify_rc;
    bool add;
    std::string outcome;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"no group: the account is never looked up", true, true, 0, true, "Group 'Staff' not found", 1},
      {"no account: nothing is written", false, false, 0, true, "User 'bob' not found", 2},
      {"no account on removal", false, false, 0, false, "User 'bob' not found", 2},
      {"already a member", false, true, 20, true,
       "Failed to add member: LDAP operation result: rc=20 (attributeOrValueExists), dn: \"\", text: \"refused\"", 3},
      {"not a member", false, true, 16, false,
       "Failed to remove member: LDAP operation result: rc=16 (noSuchAttribute), dn: \"\", text: \"refused\"", 3},
  };
  // Result codes 20 and 16 are errors for the caller, not silent successes: adding a present
  // member or removing an absent one gives the server's text behind the prefix of the operation.
  for (const auto& c : cases) {
    MembersDirectory d;
    d.no_group = c.no_group;
    if (c.has_account) d.accounts["bob"] = "CN=bob," + kBase;
    d.modify_rc = c.modify_rc;
    FakeLdapServer server(d.script());
    std::string got;
    on_directory(server, [&](directory::DirectoryConnection& conn) -> asio::awaitable<void> {
      Status s;
      if (c.add)
        s = co_await add_member(conn, "Staff", "bob");
      else
        s = co_await remove_member(conn, "Staff", "bob");
      got = text_of(s);
    });
    EXPECT_EQ(got, c.outcome) << c.what;
    EXPECT_EQ(server.requests().size(), c.requests) << c.what;
  }
}

}  // namespace
}  // namespace dorvane::directory
