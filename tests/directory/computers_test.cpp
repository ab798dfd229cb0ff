// The computer accounts of a domain: the row reader, and the list, toggle and delete requests
// against a scripted LDAP server.
#include "directory/computers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ldap/messages.hpp"
#include "support/scripted_accounts.hpp"

namespace dorvane::directory {
namespace {

using namespace test::scripted_accounts;
using ldap::Mod;

// The reader tests hand made-up entries straight to read_computers. The others run a coroutine
// through on_directory against a FakeLdapServer and afterwards inspect the requests it recorded.
// For the changes, ComputerDirectory supplies the script, and its fields set the stored
// userAccountControl, a second computer of the same cn and the result code of writes. A toggle is
// a search by cn, a read of the found entry and, if needed, a modify; a delete is the search and
// one delete request. The number of requests therefore shows how far an operation got.
TEST(ReadComputers, EnabledUnlessTheDisabledBitIsSetInANumber) {
  // The disabled bit has the value 2: 4098 is 4096 + 2, so disabled, while 532480 has the bit
  // clear. -2 has it set in two's complement. Text that is not a decimal number, "0x1002"
  // included, and a number too large for 64 bits count as enabled.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"", true},      {"abc", true},    {"0x1002", true},  {"4096", true},
      {"4098", false},      {"+4098", false}, {"-2", false},    {"532480", true},  {"99999999999999999999", true}};
  for (const auto& [uac, enabled] : cases) {
    ldap::Entry e{"CN=PC,DC=x", {{"cn", {"PC"}}}, {}};
    // A missing attribute and an empty value are separate cases, so nothing is added when there is
    // no value.
    if (uac) e.attrs.push_back({"userAccountControl", {*uac}});
    auto rows = read_computers({e});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].enabled, enabled) << uac.value_or("(missing)");
  }
}

TEST(ReadComputers, FieldsInTheirOrderAndNamelessEntriesLeftOut) {
  std::vector<ldap::Entry> entries = {
      {"CN=WS1,CN=Computers,DC=x",
       {{"cn", {"WS1"}}, {"sAMAccountName", {"WS1$"}}, {"dNSHostName", {"ws1.x"}}, {"operatingSystem", {"Windows 11 Pro"}},
        {"operatingSystemVersion", {"10.0 (22631)"}}, {"userAccountControl", {"4096"}}},
       {}},
      {"CN=NoCn,DC=x", {{"sAMAccountName", {"NOCN$"}}}, {}},
      {"CN=Empty,DC=x", {{"cn", {""}}}, {}},
      {"CN=Bare,DC=x", {{"cn", {"Bare"}}}, {}},
  };
  auto rows = read_computers(entries);
  // Four entries give two rows. NoCn is dropped although it has an account name, and an empty cn
  // counts as none.
  ASSERT_EQ(rows.size(), 2u);
  using Fields = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, bool>;
  auto fields = [](const ComputerRow& r) {
    return Fields{r.dn, r.name, r.sam_account, r.dns_hostname, r.os, r.os_version, r.enabled};
  };
  EXPECT_EQ(fields(rows[0]),
            (Fields{"CN=WS1,CN=Computers,DC=x", "WS1", "WS1$", "ws1.x", "Windows 11 Pro", "10.0 (22631)", true}));
  // Absent attributes become empty strings, and without userAccountControl the computer counts as
  // enabled.
  EXPECT_EQ(fields(rows[1]), (Fields{"CN=Bare,DC=x", "Bare", "", "", "", "", true}));
}

// --- The list --------------------------------------------------------------------------------

TEST(ListComputers, OneSubtreeSearchSortedByName) {
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    for (const char* n : {"PC-b", "pc-a", "PC-C"}) s.entry(req.id, std::string("CN=") + n + ",DC=x", {{"cn", {n}}});
    s.answer(req);
  });
  std::vector<std::string> names;
  on_directory(server, [&](directory::DirectoryConnection& c) -> asio::awaitable<void> {
    auto rows = co_await list_computers(c);
    // This is EXPECT because ASSERT's plain return is not allowed in a coroutine; the check of
    // rows below keeps a failed result from being read.
    EXPECT_TRUE(rows.ok());
    if (rows)
      for (const auto& r : *rows) names.push_back(r.name);
  });
  // The order ignores letter case. By bytes, capitals sort before small letters and the result
  // would be PC-C, PC-b, pc-a.
  EXPECT_EQ(names, (std::vector<std::string>{"pc-a", "PC-b", "PC-C"}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].dn, kBase);
  // Scope 2 is the whole subtree in LDAP, so computers in nested units are found too.
  EXPECT_EQ(reqs[0].scope, 2);
  EXPECT_EQ(reqs[0].filter, ber_filter("(objectClass=computer)"));
  EXPECT_EQ(reqs[0].attrs, (std::vector<std::string>{"cn", "sAMAccountName", "dNSHostName", "operatingSystem",
                                                     "operatingSystemVersion", "userAccountControl"}));
}

// --- The changes -----------------------------------------------------------------------------

TEST(ToggleComputer, OnlyTheDisabledBitChanges) {
  // The value read is deleted and the new one added in the one modify, so a flag another writer
  // changed meanwhile fails the write instead of being undone; an account already in the state
  // asked for is not written.
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"4098", true, "4096"}, {"4096", false, "4098"}, {"4096", true, ""}, {"532482", true, "532480"}, {"-1", true, "-3"}};
  // Clearing the bit turns 4098 into 4096 and -1 into -3; setting it turns 4096 into 4098. The
  // other bits stay, as in 532482 to 532480. An empty third value means that no modify is
  // expected.
  for (const auto& [uac, enable, written] : cases) {
    ComputerDirectory d;
    d.uac = uac;
    FakeLdapServer server(d.script());
    std::string got;
    on_directory(server, [&](directory::DirectoryConnection& c) -> asio::awaitable<void> {
      got = text_of(co_await set_computer_enabled(c, "PC1", enable));
    });
    EXPECT_EQ(got, "ok");
    auto reqs = server.requests();
    // Two requests are the search and the read; the third is the modify, left out when the state
    // is already right. That case still reports "ok".
    ASSERT_EQ(reqs.size(), written.empty() ? 2u : 3u) << uac;
    EXPECT_EQ(reqs[0].filter, ber_filter("(&(objectClass=computer)(cn=PC1))"));
    EXPECT_EQ(reqs[1].dn, d.dn);  // read on the same connection right before the write
    // Scope 0 reads the named entry alone, nothing beneath it.
    EXPECT_EQ(reqs[1].scope, 0);
    EXPECT_EQ(reqs[1].attrs, std::vector<std::string>{"userAccountControl"});
    if (written.empty()) continue;
    EXPECT_EQ(reqs[2].op, op::kModifyRequest);
    EXPECT_EQ(reqs[2].dn, d.dn);
    ASSERT_EQ(reqs[2].mods.size(), 2u);
    EXPECT_EQ(reqs[2].mods[0].op, Mod::Op::Delete);
    EXPECT_EQ(reqs[2].mods[0].attr, "userAccountControl");
    // The delete names the very text that was read, since the server compares it with what it
    // holds now.
    EXPECT_EQ(reqs[2].mods[0].values, std::vector<std::string>{uac});
    EXPECT_EQ(reqs[2].mods[1].op, Mod::Op::Add);
    EXPECT_EQ(reqs[2].mods[1].attr, "userAccountControl");
    EXPECT_EQ(reqs[2].mods[1].values, std::vector<std::string>{written}) << uac << (enable ? " enable" : " disable");
  }
}

TEST(ComputerChanges, FailureTexts) {
  struct Case {
    const char* what;
    ComputerDirectory d;
    std::string name;
    bool toggle;
    std::string outcome;
    // 1 means it stopped after the search, 2 that it reached the read or the delete, 3 that the
    // modify was sent.
    size_t requests;
  };
  ComputerDirectory unreadable;
  unreadable.uac = "abc";
  ComputerDirectory missing_uac;
  missing_uac.uac.reset();
  ComputerDirectory refusing;
  refusing.write_rc = 50;
  refusing.uac = "4098";  // disabled, so that enabling it writes
  ComputerDirectory with_children;
  with_children.write_rc = 66;
  ComputerDirectory namesakes;
  // A second entry with the same cn in another unit. Neither may be picked, so both operations
  // must stop after the search.
  namesakes.namesake_dn = "CN=PC1,OU=Lab," + kBase;
  const std::string dn = ComputerDirectory().dn;
  const std::vector<Case> cases = {
      {"no such computer (toggle)", ComputerDirectory(), "PC2", true, "Computer 'PC2' not found", 1},
      {"no such computer (delete)", ComputerDirectory(), "PC2", false, "Computer 'PC2' not found", 1},
      {"two computers of that cn (toggle)", namesakes, "PC1", true, "More than one computer is named 'PC1'", 1},
      {"two computers of that cn (delete)", namesakes, "PC1", false, "More than one computer is named 'PC1'", 1},
      {"not a number", unreadable, "PC1", true, "Could not read userAccountControl of " + dn, 2},
      {"no value", missing_uac, "PC1", true, "Could not read userAccountControl of " + dn, 2},
      {"toggle refused", refusing, "PC1", true,
       "Failed to change computer state: LDAP operation result: rc=50 (insufficientAccessRights), dn: \"\", text: \"refused\"", 3},
      {"delete refused", with_children, "PC1", false,
       "Failed to delete computer: LDAP operation result: rc=66 (notAllowedOnNonLeaf), dn: \"\", text: \"refused\"", 2},
  };
  for (const auto& c : cases) {
    FakeLdapServer server(c.d.script());
    std::string got;
    on_directory(server, [&](directory::DirectoryConnection& conn) -> asio::awaitable<void> {
      // (One co_await per statement: g++ 12 destroys a temporary of `x ? co_await a : co_await b` twice.)
      Status s;
      // The toggle cases all enable, which is why the refused one has to start out disabled.
      if (c.toggle)
        s = co_await set_computer_enabled(conn, c.name, true);
      else
        s = co_await delete_computer(conn, c.name);
      got = text_of(s);
    });
    EXPECT_EQ(got, c.outcome) << c.what;
    // The text alone would not show a write sent before the error was noticed; the count does.
    EXPECT_EQ(server.requests().size(), c.requests) << c.what;
  }
}

TEST(ComputerChanges, DeleteSendsOneDeleteOfTheFoundDn) {
  ComputerDirectory d;
  FakeLdapServer server(d.script());
  std::string got;
  on_directory(server, [&](directory::DirectoryConnection& c) -> asio::awaitable<void> {
    got = text_of(co_await delete_computer(c, "PC1"));
  });
  EXPECT_EQ(got, "ok");
  auto reqs = server.requests();
  // Two requests also mean that a delete does not read userAccountControl first.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].op, op::kDelRequest);
  // The DN comes from the search result; the caller gave only the name PC1.
  EXPECT_EQ(reqs[1].dn, d.dn);
}

}  // namespace
}  // namespace dorvane::directory
