// A group's members: the member read (one search per member value) against a scripted LDAP
// server and the page JSON of its rows, the redirect path, and the three routes through a
// running app against the test DC, with their audit rows.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "directory/dn.hpp"
#include "directory/groups.hpp"
#include "handlers/directory_pages/member_pages.hpp"
#include "handlers/row_json.hpp"
#include "ldap/messages.hpp"
#include "support/directory_page_test.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/html.hpp"
#include "support/process.hpp"
#include "support/testdc.hpp"
#include "util/encoding.hpp"

namespace dorvane::pages {
namespace {

using namespace dorvane::directory;
using namespace dorvane::test::directory_pages;

// Each member search must ask for exactly this list. The check compares whole vectors, so the
// order counts as well as the names. Neither lockoutTime nor badPwdCount is in it, so a member's
// row has no real lock state or bad password count to show.
const std::vector<std::string> kMemberAttrs = {"sAMAccountName", "givenName", "sn", "displayName", "mail",
                                               "userAccountControl"};

// The result starts as the failure "not run", so a coroutine that did not get as far as the
// assignment shows up as an error and not as an empty member list. The lambda borrows both the
// result and the group name, so on_directory has to finish the work before it returns.
Result<std::vector<UserRow>> members_of(FakeLdapServer& server, std::string group = "Staff") {
  Result<std::vector<UserRow>> got = fail("not run");
  on_directory(server, [&](directory::DirectoryConnection& c) -> asio::awaitable<void> {
    got = co_await group_members(c, group);
  });
  return got;
}

// Keeps the row order, so comparing the names checks the sorting too.
std::vector<std::string> names_of(const std::vector<UserRow>& rows) {
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.username);
  return names;
}

// --- The member read -------------------------------------------------------------------------

TEST(GroupMembers, OneReadPerMemberValueAsStoredSortedAndWithoutNamelessEntries) {
  MembersDirectory d;
  // The spellings are deliberately uneven: lower-case "cn", two blanks after a comma, an escaped
  // comma inside a name. A member value is used as the base of its search exactly as stored, and
  // any tidying of the DN would show in the request checks below.
  const std::vector<std::string> values = {"CN=web02,CN=Computers," + kBase, "cn=Backup,  cn=Users," + kBase,
                                           "CN=archive,CN=Users," + kBase, "CN=S-1-5-11,CN=ForeignSecurityPrincipals," + kBase,
                                           "CN=Gone\\, really,CN=Users," + kBase};
  d.group_entry = ldap::AttrValues{{"member", values}};
  d.entries[values[0]] = {{"sAMAccountName", {"web02$"}}, {"userAccountControl", {"4096"}}};
  // lockoutTime and badPwdCount are set to non-zero values on purpose. The row must still say
  // "locked":false and "bad_pwd_count":0, because the member read does not ask for them.
  d.entries[values[1]] = {{"sAMAccountName", {"Backup"}}, {"givenName", {"Bea"}}, {"sn", {"Kup"}},
                          {"displayName", {"Bea Kup"}}, {"mail", {"b@x"}}, {"userAccountControl", {"512"}},
                          {"lockoutTime", {"5"}}, {"badPwdCount", {"3"}}};
  d.entries[values[2]] = {{"sAMAccountName", {"archive"}}, {"userAccountControl", {"514"}}};
  d.entries[values[3]] = {{"objectSid", {"S-1-5-11"}}};  // no account name: left out
  // values[4] names no entry at all: an empty answer, skipped too.
  FakeLdapServer server(d.script());
  auto rows = members_of(server);
  ASSERT_TRUE(rows.ok()) << rows.error();
  // Five values give three rows, sorted without regard to case. Sorted by bytes, "Backup" would
  // come before "archive", since "B" is 0x42 and "a" is 0x61.
  EXPECT_EQ(names_of(*rows), (std::vector<std::string>{"archive", "Backup", "web02$"}));
  // The whole text is compared, so key order counts. The "dn" is the member value with its double
  // blank, not a cleaned-up form.
  EXPECT_EQ(to_json((*rows)[1]).dump(),
            R"({"dn":"cn=Backup,  cn=Users,DC=example,DC=test","username":"Backup","first_name":"Bea","last_name":"Kup",)"
            R"("display_name":"Bea Kup","email":"b@x","enabled":true,"locked":false,"bad_pwd_count":0})");
  // 514 is 512 + 2, and bit 2 of userAccountControl marks a disabled account. The 4096 of web02$
  // has that bit clear, so it counts as enabled.
  EXPECT_FALSE((*rows)[0].enabled);
  EXPECT_TRUE((*rows)[2].enabled);

  auto reqs = server.requests();
  // Five values make seven requests: the entry without an account name and the DN without an entry
  // are searched like the others and dropped only afterwards. This has to be an ASSERT, as the
  // lines below index into the list.
  ASSERT_EQ(reqs.size(), values.size() + 2);  // the group lookup, its entry, one per member value
  // In LDAP, scope 2 is the whole subtree and 0 the base entry alone. The group is first found by
  // name anywhere in the domain, then its own entry is read by DN for the member attribute.
  EXPECT_EQ(reqs[0].scope, 2);
  EXPECT_EQ(reqs[0].filter, ber_filter("(&(objectClass=group)(sAMAccountName=Staff))"));
  EXPECT_EQ(reqs[1].dn, kGroupDn);
  EXPECT_EQ(reqs[1].scope, 0);
  EXPECT_EQ(reqs[1].filter, ber_filter("(objectClass=group)"));
  EXPECT_EQ(reqs[1].attrs, std::vector<std::string>{"member"});
  for (size_t i = 0; i < values.size(); ++i) {
    // The searches go out in the order of the stored values, and sorting happens on the finished
    // rows. The offset of 2 skips the two group requests.
    EXPECT_EQ(reqs[i + 2].dn, values[i]);
    EXPECT_EQ(reqs[i + 2].scope, 0);
    EXPECT_EQ(reqs[i + 2].filter, ber_filter("(objectClass=*)"));
    EXPECT_EQ(reqs[i + 2].attrs, kMemberAttrs);
  }
}

TEST(GroupMembers, EnabledFromUserAccountControlWith514ForAnythingUnreadable) {
  // Each pair is the attribute's text and the expected state. 66048 is 65536 + 512, so bit 2 is
  // clear; 546 is 512 + 32 + 2, so it is set. Only decimal text counts: "0x200" would be 512 in
  // hex but is unreadable here, and the twenty nines do not fit in 64 bits. Whatever cannot be
  // read is taken as 514, which is disabled.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"514", false}, {"512", true},  {"+512", true},  {"66048", true},
      {"546", false},        {"0x200", false}, {"", false},  {"-", false},    {"99999999999999999999", false}};
  MembersDirectory d;
  std::vector<std::string> values;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string dn = "CN=u" + std::to_string(i) + "," + kBase;
    values.push_back(dn);
    // The names run from u10 to u19, so their alphabetical order is the order of the cases and row
    // i belongs to case i. Counting from u0 would break that with an eleventh case, as "u10" sorts
    // before "u2".
    ldap::AttrValues attrs{{"sAMAccountName", {"u" + std::to_string(10 + i)}}};
    // The first case leaves the attribute out altogether, which is not the same as the "" case,
    // where one empty value is sent.
    if (cases[i].first) attrs.push_back({"userAccountControl", {*cases[i].first}});
    d.entries[dn] = attrs;
  }
  d.group_entry = ldap::AttrValues{{"member", values}};
  FakeLdapServer server(d.script());
  auto rows = members_of(server);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ((*rows)[i].enabled, cases[i].second) << cases[i].first.value_or("(missing)");
}

TEST(GroupMembers, NamesEqualButForCaseKeepTheOrderOfTheirValues) {
  // Both orders are tried because one alone proves little: a byte-wise tie-break would put "Bob"
  // before "bob" in either round. Only a sort that treats the two as equal and keeps their input
  // order passes both.
  for (bool upper_first : {true, false}) {
    MembersDirectory d;
    std::vector<std::string> values = {"CN=1," + kBase, "CN=2," + kBase, "CN=3," + kBase};
    d.entries[values[0]] = {{"sAMAccountName", {upper_first ? "Bob" : "bob"}}};
    d.entries[values[1]] = {{"sAMAccountName", {"alice"}}};
    d.entries[values[2]] = {{"sAMAccountName", {upper_first ? "bob" : "Bob"}}};
    d.group_entry = ldap::AttrValues{{"member", values}};
    FakeLdapServer server(d.script());
    auto rows = members_of(server);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(names_of(*rows), upper_first ? (std::vector<std::string>{"alice", "Bob", "bob"})
                                           : (std::vector<std::string>{"alice", "bob", "Bob"}));
  }
}

TEST(GroupMembers, OneFailedMemberReadFailsTheWholeList) {
  MembersDirectory d;
  std::vector<std::string> values = {"CN=ok," + kBase, "CN=deleted," + kBase, "CN=later," + kBase};
  d.entries[values[0]] = {{"sAMAccountName", {"ok"}}};
  d.entries[values[2]] = {{"sAMAccountName", {"later"}}};
  // Only the middle value fails, with code 32, so there is a good read before it and another that
  // would have succeeded after it.
  d.codes[values[1]] = 32;
  d.group_entry = ldap::AttrValues{{"member", values}};
  FakeLdapServer server(d.script());
  auto rows = members_of(server);
  // The row already read for "ok" is not handed out: the caller gets either the complete list or
  // an error.
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), "LDAP operation result: rc=32 (noSuchObject), dn: \"\", text: \"no such entry\"");
  // Four requests: the two for the group, then "ok" and "deleted".
  EXPECT_EQ(server.requests().size(), 4u);  // the read after the failed one is never sent
}

TEST(GroupMembers, EmptyListsAndAMissingGroup) {
  // The outcome is either "<n> rows" or the error text, so successes and failures fit in one
  // table.
  struct Case {
    const char* what;
    MembersDirectory d;
    std::string outcome;
  };
  MembersDirectory no_member_attr;
  MembersDirectory other_case;
  // LDAP attribute names ignore case, so "Member" and "SAMACCOUNTNAME" must be found as "member"
  // and "sAMAccountName". A case-sensitive lookup would give 0 rows here.
  other_case.group_entry = ldap::AttrValues{{"Member", {"CN=x," + kBase}}};
  other_case.entries["CN=x," + kBase] = {{"SAMACCOUNTNAME", {"x"}}};
  MembersDirectory no_entry;
  // The group is found by name but the read of its entry returns nothing. That counts as an empty
  // list, unlike no_group below, where the name lookup itself finds nothing and the result is an
  // error.
  no_entry.group_entry.reset();
  MembersDirectory no_group;
  no_group.no_group = true;
  const std::vector<Case> cases = {{"no member attribute", no_member_attr, "0 rows"},
                                   {"member and its name in another case", other_case, "1 rows"},
                                   {"group entry not returned", no_entry, "0 rows"},
                                   {"no such group", no_group, "Group 'Staff' not found"}};
  for (const auto& c : cases) {
    FakeLdapServer server(c.d.script());
    auto rows = members_of(server);
    EXPECT_EQ(rows ? std::to_string(rows->size()) + " rows" : rows.error(), c.outcome) << c.what;
  }
}


TEST(MembersPath, TheGroupNameIsOnePercentEncodedSegment) {
  // The "%" is itself encoded, so "%41" becomes "%2541" and does not come back as "A". A "/" must
  // become "%2F" or it would split the segment in two. "Ü" is encoded byte by byte from its UTF-8
  // form, as "%C3%9C". An empty name and a negative id go through unchecked.
  const std::vector<std::tuple<int64_t, std::string, std::string>> cases = {
      {3, "Domain Admins", "/servers/3/groups/Domain%20Admins/members"},
      {1, "a&b%41~._-", "/servers/1/groups/a%26b%2541~._-/members"},
      {12, "R/D+Ü?#", "/servers/12/groups/R%2FD%2B%C3%9C%3F%23/members"},
      {-1, "", "/servers/-1/groups//members"}};
  for (const auto& [id, name, path] : cases) EXPECT_EQ(members_path(id, name), path);
}

// --- Against the test DC ---------------------------------------------------------------------

class MembersOnTheTestDc : public AppOnTheTestDc {
 protected:
  void SetUp() override {
    AppOnTheTestDc::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be asked for again
    // here.
    if (IsSkipped()) return;
    // The prefixes fix the order of the rows on the page: ignoring case, "mn" comes before "mp"
    // and "mp" before "mu". Tests that expect a certain account in rows[0] depend on this.
    sfx_ = dorvane::test::unique_suffix();
    group_ = "Mem & Grp %41 " + sfx_;
    user_ = "mu-" + sfx_;
    computer_ = "MPC" + sfx_;
    nested_ = "mnest-" + sfx_;
  }
  // The group (with a blank, "&" and "%41" in its name), a nested group, an enabled user and a
  // disabled computer account; samba-tool is slow, so only the tests that use them make them.
  void make_accounts() {
    // Set before the first command, so that TearDown also cleans up when a later command fails
    // halfway.
    made_ = true;
    run({"group", "add", group_});
    run({"group", "add", nested_});
    run({"user", "create", user_, "Pw-" + sfx_ + "-Aa1!", "--given-name=Mia", "--surname=User-" + sfx_});
    run({"computer", "create", computer_});
  }
  void TearDown() override {
    // Without accounts there is nothing to delete, and after a skipped SetUp this return also
    // keeps dc_ from being used. The exit codes below are ignored, since after a partial setup
    // some of the names may not exist.
    if (!made_) return;
    dorvane::test::samba_tool(*dc_, {"group", "delete", group_});
    dorvane::test::samba_tool(*dc_, {"group", "delete", nested_});
    dorvane::test::samba_tool(*dc_, {"user", "delete", user_});
    dorvane::test::samba_tool(*dc_, {"computer", "delete", computer_});
  }
  // A failed ASSERT leaves only this function, not the test that called it. That is why the tests
  // wrap make_accounts in ASSERT_NO_FATAL_FAILURE.
  void run(std::vector<std::string> args) {
    auto [status, out] = dorvane::test::samba_tool(*dc_, args);
    ASSERT_EQ(status, 0) << out;
  }
  // Asks the directory itself and not the page, so a change is confirmed independently of the app.
  // An empty result can mean a group without members or no single match for the name.
  std::vector<std::string> member_values() {
    auto e = dorvane::test::ldapsearch(*dc_, dc_->base_dn, "sub",
                                         "(&(objectClass=group)(sAMAccountName=" + directory::escape_filter_value(group_) + "))",
                                         {"member"});
    if (e.size() != 1 || !e[0].attrs.count("member")) return {};
    return e[0].attrs.at("member");
  }
  std::string page_path() const { return app_->base() + "/groups/" + urlencode_strict(group_) + "/members"; }
  AuditRow post_one(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    // The redirect carries the group name percent-encoded as one segment, and leads back to
    // the same group's page.
    return app_->post_change(path, "/groups/" + encode_path_segment(group_) + "/members", fields);
  }

  std::string sfx_, group_, user_, computer_, nested_;
  // Stays false in the tests that use only the generated names.
  bool made_ = false;
};

TEST_F(MembersOnTheTestDc, AddListAndRemoveAUserAndAComputer) {
  ASSERT_NO_FATAL_FAILURE(make_accounts());
  // The "&" must be HTML-escaped on the page, while "%41" must stay as it is: an "A" in its place
  // would mean that the name was URL-decoded once too often.
  const std::string shown_group = "Mem &amp; Grp %41 " + sfx_;
  auto page = app_->get(page_path());
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>" + shown_group + " Members - test dc - Dorvane</title>"), std::string::npos);
  EXPECT_NE(page.body.find("No members in this group"), std::string::npos);
  EXPECT_NE(page.body.find("Use the form above to add domain users to <strong>" + shown_group + "</strong>."),
            std::string::npos);
  EXPECT_NE(page.body.find("action=\"" + page_path() + "/add\""), std::string::npos);

  auto row = post_one(page_path() + "/add", {{"username", user_}});
  // The bytes are the UTF-8 form of the arrow U+2192.
  expect_audit(row, "group.add_member", user_ + " \xE2\x86\x92 " + group_);
  // A computer's account name ends in "$", although it was created without it.
  row = post_one(page_path() + "/add", {{"username", computer_ + "$"}});
  EXPECT_EQ(row.result, "success") << row.detail;
  EXPECT_EQ(member_values().size(), 2u);

  // The redirect's Location, followed as a browser would, shows the same group.
  auto r = app_->post(page_path() + "/add", {{"username", "nobody-" + sfx_}});
  // The add before this failed, as there is no such account, yet its redirect leads to an ordinary
  // page: no alert, and still the two members. The reason for the failure is kept in the audit
  // row.
  page = app_->get(*r.header("location"));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("alert-danger"), std::string::npos);
  auto rows = table_rows(page.body);
  ASSERT_EQ(rows.size(), 2u) << page.body;
  EXPECT_NE(page.body.find("Current Members</span>\n<span class=\"badge bg-secondary\">2</span>"), std::string::npos);
  EXPECT_NE(rows[0].find(">" + computer_ + "$</span>"), std::string::npos) << rows[0];  // "m" + "p" < "m" + "u"
  EXPECT_NE(rows[0].find("Disabled"), std::string::npos);  // created disabled (4098)
  EXPECT_NE(rows[1].find(">" + user_ + "</span>"), std::string::npos) << rows[1];
  EXPECT_NE(rows[1].find("<td>Mia User-" + sfx_ + "</td>"), std::string::npos);
  EXPECT_NE(rows[1].find("Enabled"), std::string::npos);
  // The row's route, to which its remove dialog adds "/remove".
  EXPECT_EQ(rows[1].rfind("<tr data-path=\"" + page_path() + "/" + urlencode_strict(user_) + "\">", 0), 0u) << rows[1];
  EXPECT_NE(page.body.find("<form method=\"post\" class=\"d-inline\" data-route=\"remove\">"), std::string::npos);

  row = post_one(page_path() + "/" + urlencode_strict(user_) + "/remove");
  // The bytes are the UTF-8 form of U+2715, the cross that marks a removal.
  expect_audit(row, "group.remove_member", user_ + " \xE2\x9C\x95 " + group_);
  EXPECT_EQ(member_values().size(), 1u);
  row = post_one(page_path() + "/" + urlencode_strict(computer_ + "$") + "/remove");
  EXPECT_EQ(row.result, "success") << row.detail;
  EXPECT_TRUE(member_values().empty());
}

TEST_F(MembersOnTheTestDc, FailuresAreAuditedWithTheirTexts) {
  ASSERT_NO_FATAL_FAILURE(make_accounts());
  auto row = post_one(page_path() + "/add", {{"username", "nobody-" + sfx_}});
  EXPECT_EQ(row.result, "failure");
  // The account lookup fails before any change is tried, so the text stands without the "Failed to
  // add member" prefix that a refusal by the directory gets.
  EXPECT_EQ(row.detail, "User 'nobody-" + sfx_ + "' not found");

  EXPECT_EQ(post_one(page_path() + "/add", {{"username", user_}}).result, "success");
  row = post_one(page_path() + "/add", {{"username", user_}});
  EXPECT_EQ(row.result, "failure");
  // Only the start is compared: the result code and the rest of the text are the directory's own.
  EXPECT_EQ(row.detail.rfind("Failed to add member: LDAP operation result: rc=", 0), 0u) << row.detail;

  // A nested group is listed (as disabled: it has no userAccountControl) but cannot be removed here.
  run({"group", "addmembers", group_, nested_});
  auto page = app_->get(page_path());
  auto rows = table_rows(page.body);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].find(">" + nested_ + "</span>"), std::string::npos);  // "mn" before "mu"
  EXPECT_NE(rows[0].find("Disabled"), std::string::npos);
  EXPECT_NE(rows[1].find(">" + user_ + "</span>"), std::string::npos);
  // The remove route looks the name up as a user, so a group is "not found" even though the page
  // lists it. Both member values must still be there afterwards.
  row = post_one(page_path() + "/" + urlencode_strict(nested_) + "/remove");
  EXPECT_EQ(row.detail, "User '" + nested_ + "' not found");
  EXPECT_EQ(member_values().size(), 2u);

  // An account that is not a member.
  run({"group", "removemembers", group_, user_});
  row = post_one(page_path() + "/" + urlencode_strict(user_) + "/remove");
  EXPECT_EQ(row.result, "failure");
  // This time the account is found and it is the directory that refuses, hence the prefix.
  EXPECT_EQ(row.detail.rfind("Failed to remove member: LDAP operation result: rc=", 0), 0u) << row.detail;
}

TEST_F(MembersOnTheTestDc, AGroupThatIsNotThere) {
  // No accounts are made in this test, so user_ below is only a name.
  const std::string missing = "no group " + sfx_;
  auto page = app_->get(app_->base() + "/groups/" + urlencode_strict(missing) + "/members");
  ASSERT_EQ(page.status, 200);
  // The error comes on a normal page with status 200, its quotes escaped as "&#x27;".
  EXPECT_NE(page.body.find("Group &#x27;" + missing + "&#x27; not found"), std::string::npos);
  EXPECT_NE(page.body.find("Current Members</span>\n<span class=\"badge bg-secondary\">0</span>"), std::string::npos);
  EXPECT_TRUE(table_rows(page.body).empty());
  // The hint for an empty group must not appear, since a group that is missing is not one without
  // members.
  EXPECT_EQ(page.body.find("No members in this group"), std::string::npos);

  auto mark = app_->audit_mark();
  auto r = app_->post(app_->base() + "/groups/" + urlencode_strict(missing) + "/members/add", {{"username", user_}});
  EXPECT_EQ(r.header("location"), app_->base() + "/groups/" + encode_path_segment(missing) + "/members");
  auto rows = app_->audit_since(mark);
  ASSERT_EQ(rows.size(), 1u);
  // The user does not exist either, yet it is the group that gets reported.
  EXPECT_EQ(rows[0].detail, "Group '" + missing + "' not found");
}

TEST_F(MembersOnTheTestDc, RefusedFormsAndUnknownServers) {
  auto mark = app_->audit_mark();
  // A missing field and a repeated one are both refused as forms. The group was not created here,
  // and still the answer is 422 and nothing is audited.
  EXPECT_EQ(app_->post(page_path() + "/add", {}).status, 422);
  EXPECT_EQ(app_->post(page_path() + "/add", {{"username", "a"}, {"username", "b"}}).status, 422);
  // An id 100 above the app's own server stands for one that is not configured. Such requests go
  // back to the start page, whether GET or POST, and leave no audit row.
  const std::string other = "/servers/" + std::to_string(app_->server_id() + 100) + "/groups/G/members";
  for (auto r : {app_->get(other), app_->post(other + "/add", {{"username", user_}}), app_->post(other + "/u/remove")}) {
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/");
  }
  EXPECT_TRUE(app_->audit_since(mark).empty());
}

}  // namespace
}  // namespace dorvane::pages
