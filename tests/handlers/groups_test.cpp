// The groups page and its changes: the routes through a running app (against a scripted LDAP
// server for the names the real directory refuses, against the test DC for everything else),
// with their audit rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "directory/dn.hpp"
#include "ldap/messages.hpp"
#include "support/directory_page_test.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/html.hpp"
#include "support/loopback.hpp"
#include "support/testdc.hpp"
#include "util/encoding.hpp"

namespace dorvane::pages {
namespace {

using namespace dorvane::directory;
using namespace dorvane::test::directory_pages;

// --- The routes through a running app --------------------------------------------------------

TEST(GroupRoutes, CreateSendsTheNumberAsDecimalAndAuditsTheNameAsTyped) {
  // The scripted directory starts with no groups. It is declared before the app, so it is
  // destroyed after it and outlives whatever connection the app holds.
  FakeLdapServer server(groups_directory({}));
  FakeDirectoryApp f(server);
  // Taken before the post, so that audit_since(mark) gives back just the rows this test's request
  // wrote.
  auto mark = f.app.audit_mark();
  // The group type goes in as "+0008" and has to come out as "8" below, which shows that the
  // form's text is parsed to a number and printed again rather than passed through.
  auto r = f.app.post(f.app.base() + "/groups/new", {{"name", "Sales, EMEA"}, {"description", ""}, {"group_type", "+0008"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), f.app.base() + "/groups");
  auto adds = of_kind(server.requests(), op::kAddRequest);
  ASSERT_EQ(adds.size(), 1u);
  // The comma is escaped in the DN alone; cn and sAMAccountName below carry the name as typed.
  // Unescaped, the comma would end the first RDN after "CN=Sales".
  EXPECT_EQ(adds[0].dn, "CN=Sales\\, EMEA,CN=Users," + kBase);
  // The whole attribute list is compared, so a description sent for the empty field would fail
  // here too. An empty value must be left out of the add.
  EXPECT_EQ(adds[0].attributes, (ldap::AttrValues{{"objectClass", {"top", "group"}},
                                                  {"cn", {"Sales, EMEA"}},
                                                  {"sAMAccountName", {"Sales, EMEA"}},
                                                  {"groupType", {"8"}}}));
  auto rows = f.app.audit_since(mark);
  ASSERT_EQ(rows.size(), 1u);
  expect_audit(rows[0], "group.create", "Sales, EMEA");
  EXPECT_EQ(rows[0].actor, "admin");
  EXPECT_EQ(rows[0].server_id, std::to_string(f.app.server_id()));
}

TEST(GroupRoutes, EditAndDeleteOfACommaNameFindItByItsAccountName) {
  // The account name has a bare comma and the DN an escaped one. The routes are given only the
  // account name, so the DN in the requests below has to come from the directory's entry.
  const std::string dn = "CN=Sales\\, EMEA,CN=Users," + kBase;
  FakeLdapServer server(groups_directory({{"Sales, EMEA", dn}}));
  FakeDirectoryApp f(server);
  auto mark = f.app.audit_mark();
  const std::string path = f.app.base() + "/groups/" + urlencode_strict("Sales, EMEA");
  EXPECT_EQ(f.app.post(path + "/edit", {{"description", ""}}).status, 303);
  EXPECT_EQ(f.app.post(path + "/delete").status, 303);
  auto mods = of_kind(server.requests(), op::kModifyRequest);
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(mods[0].dn, dn);
  ASSERT_EQ(mods[0].mods.size(), 1u);
  // Clearing a description is a Replace with no values. LDAP defines that as removing the
  // attribute, and as a success when it is not there; a Delete of a missing attribute would be an
  // error.
  EXPECT_EQ(mods[0].mods[0].op, Mod::Op::Replace);
  EXPECT_TRUE(mods[0].mods[0].values.empty());
  auto dels = of_kind(server.requests(), op::kDelRequest);
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(dels[0].dn, dn);
  auto rows = f.app.audit_since(mark);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].action, "group.update");
  EXPECT_EQ(rows[1].action, "group.delete");
  for (const auto& row : rows) {
    EXPECT_EQ(row.target, "Sales, EMEA");
    EXPECT_EQ(row.result, "success") << row.detail;
  }
}

TEST(GroupRoutes, AModifyRefusalIsAuditedWithThePrefix) {
  // Only the modify is refused. Returning false leaves other requests to the scripted directory's
  // usual answers, so the app still finds G and gets as far as the change.
  FakeLdapServer server(groups_directory({{"G", "CN=G,CN=Users," + kBase}}, [](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op != op::kModifyRequest) return false;
    s.answer(req, 53, "", "no");
    return true;
  }));
  FakeDirectoryApp f(server);
  auto mark = f.app.audit_mark();
  // The refusal does not show in the status: the browser is redirected with 303 just as after a
  // success, so the audit row is what tells the two apart.
  EXPECT_EQ(f.app.post(f.app.base() + "/groups/G/edit", {{"description", "d"}}).status, 303);
  auto rows = f.app.audit_since(mark);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, "failure");
  EXPECT_EQ(rows[0].detail, "Failed to update group: LDAP operation result: rc=53 (unwillingToPerform), dn: \"\", text: \"no\"");
}

TEST(GroupRoutes, FormsTheRouterRefusesReachNothing) {
  FakeLdapServer server(groups_directory({}));
  FakeDirectoryApp f(server);
  auto mark = f.app.audit_mark();
  // Counted once the app is up, so requests made while setting up do not matter; the test needs
  // the count to stay where it is.
  const size_t before = server.requests().size();
  // No digits, nothing, a sign alone, a number past 64 bits, and a space on either side. A sign
  // and leading zeros before digits are accepted, as "+0008" is in the create test.
  for (const char* type : {"abc", "", "+", "99999999999999999999", " 8", "8 "}) {
    auto r = f.app.post(f.app.base() + "/groups/new", {{"name", "G"}, {"description", ""}, {"group_type", type}});
    EXPECT_EQ(r.status, 422) << "'" << type << "'";
  }
  // A missing description is refused although an empty one is accepted. The two edits after it
  // cover the same field left out and the field given twice.
  EXPECT_EQ(f.app.post(f.app.base() + "/groups/new", {{"name", "G"}, {"group_type", "2"}}).status, 422);
  EXPECT_EQ(f.app.post(f.app.base() + "/groups/G/edit", {}).status, 422);
  EXPECT_EQ(f.app.post(f.app.base() + "/groups/G/edit", {{"description", "a"}, {"description", "b"}}).status, 422);
  EXPECT_TRUE(f.app.audit_since(mark).empty());
  EXPECT_EQ(server.requests().size(), before);
}

TEST(GroupRoutes, AServerThatDoesNotExistGoesHomeWithoutAuditing) {
  FakeLdapServer server(groups_directory({}));
  FakeDirectoryApp f(server);
  auto mark = f.app.audit_mark();
  const std::string base = "/servers/" + std::to_string(f.app.server_id() + 100);
  // The four requests run in order while the list is built, before the first pass of the loop: the
  // page, a create, an edit and a delete. Each form is complete, so the redirect comes from the
  // unknown server id and not from a refused field.
  for (auto r : {f.app.get(base + "/groups"), f.app.post(base + "/groups/new", {{"name", "G"}, {"description", ""}, {"group_type", "2"}}),
                 f.app.post(base + "/groups/G/edit", {{"description", ""}}), f.app.post(base + "/groups/G/delete")}) {
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/");
  }
  EXPECT_TRUE(f.app.audit_since(mark).empty());
  EXPECT_EQ(server.connections(), 0);
}

TEST(GroupRoutes, AnUnreachableDirectoryShowsItsTextAboveAnEmptyTableAndFailsChanges) {
  FakeLdapServer server;
  FakeDirectoryApp f(server);
  // Points the stored server at a port picked as free, so the app's next connection fails. The
  // fake server is there only because the fixture is built on one.
  f.app.app().query("UPDATE servers SET ldap_url = 'ldap://127.0.0.1:" + std::to_string(test::free_port()) + "'");
  auto page = f.app.get(f.app.base() + "/groups");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("alert alert-danger"), std::string::npos);
  EXPECT_NE(page.body.find("Connection failed: "), std::string::npos);
  EXPECT_NE(page.body.find("<th>Members</th>"), std::string::npos);
  // The table is empty because the directory could not be asked, so the page must not claim that
  // there are no groups.
  EXPECT_EQ(page.body.find("No groups found"), std::string::npos);
  EXPECT_NE(page.body.find("test dc"), std::string::npos);  // the server's name is still shown

  auto mark = f.app.audit_mark();
  EXPECT_EQ(f.app.post(f.app.base() + "/groups/G/delete").header("location"), f.app.base() + "/groups");
  auto rows = f.app.audit_since(mark);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, "failure");
  // rfind with position 0 is a prefix test. What follows the prefix is the connection error's own
  // text, which is not pinned.
  EXPECT_EQ(rows[0].detail.rfind("Connection failed: ", 0), 0u) << rows[0].detail;
}

// --- Against the test DC ---------------------------------------------------------------------

// The body rows of the page's table, one text per <tr>.
// The row of the group shown under `shown_name` (its HTML-escaped name); empty when not listed.
std::string row_of(const std::string& page, const std::string& shown_name) {
  // The match includes the opening tag's end and the closing tag, so a name that is part of
  // another, such as "Admins" in "DnsAdmins", does not find the wrong row.
  for (const auto& r : table_rows(page))
    if (r.find("<span class=\"fw-medium\" data-cell=\"name\">" + shown_name + "</span>") != std::string::npos) return r;
  return {};
}

// The DC is shared and keeps its state between tests, so each group a test makes is put in
// created_ before it is posted, and is removed whatever the test's outcome.
class GroupsOnTheTestDc : public AppOnTheTestDc {
 protected:
  void TearDown() override {
    // Runs after a failed ASSERT as well. A test that got to its end has deleted its group
    // already, so the result of this second delete is ignored.
    for (const auto& name : created_) dorvane::test::samba_tool(*dc_, {"group", "delete", name});
  }
  // Asks the directory itself, not the app, so that what a page or audit row claims is checked
  // against what is stored. The name is escaped for the filter; a group that does not exist gives
  // an empty vector.
  std::vector<dorvane::test::LdifEntry> find(const std::string& name) {
    return dorvane::test::ldapsearch(*dc_, dc_->base_dn, "sub",
                                       "(&(objectClass=group)(sAMAccountName=" + directory::escape_filter_value(name) + "))",
                                       {"groupType", "description", "member"});
  }
  AuditRow post_one(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    return app_->post_change(path, "/groups", fields);
  }

  std::vector<std::string> created_;  // deleted at the end should a step fail
};

TEST_F(GroupsOnTheTestDc, BuiltInGroupsWithTheirLabelsAndMemberCounts) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Domain Admins", "badge bg-primary\">Global Security<"},
      {"Enterprise Admins", "badge bg-primary\">Universal Security<"},
      {"DnsAdmins", "badge bg-primary\">Domain Local Security<"},
      {"Administrators", "badge bg-secondary\">Other<"},  // built-in local groups carry bit 0x1
  };
  auto member_counts = [&] {
    std::vector<size_t> counts;
    for (const auto& [name, badge] : expected) {
      auto entries = find(name);
      // A group that is not found counts as 0, like one without members; the size check in the
      // loop over the rows tells them apart.
      counts.push_back(entries.size() == 1 && entries[0].attrs.count("member") ? entries[0].attrs.at("member").size()
                                                                              : 0);
    }
    return counts;
  };
  // Other tests add members to these groups on the shared DC and take them out again; the page is
  // compared with counts that were the same just before and just after it was read.
  dorvane::test::HttpAnswer page;
  std::vector<size_t> before, after;
  // If a member is added between the two counts, say 3 before and 4 after, the page could rightly
  // show either, so the round is thrown away and all three reads are repeated.
  for (int attempt = 0; attempt < 10; ++attempt) {
    before = member_counts();
    page = app_->get(app_->base() + "/groups");
    after = member_counts();
    if (before == after) break;
  }
  ASSERT_EQ(before, after) << "the member counts kept changing";
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("alert-danger"), std::string::npos);
  EXPECT_NE(page.body.find("<title>Groups - test dc - Dorvane</title>"), std::string::npos);
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [name, badge] = expected[i];
    auto row = row_of(page.body, name);
    ASSERT_FALSE(row.empty()) << name;
    EXPECT_NE(row.find(badge), std::string::npos) << row;
    ASSERT_EQ(find(name).size(), 1u);
    EXPECT_NE(row.find("/members\" class=\"badge bg-info text-dark text-decoration-none\">" + std::to_string(after[i]) + "</a>"),
              std::string::npos)
        << row;
    EXPECT_NE(row.find("href=\"" + app_->base() + "/groups/" + urlencode_strict(name) + "/members\""), std::string::npos);
  }
  // Domain Users hold their members through primaryGroupID, not member values.
  EXPECT_NE(row_of(page.body, "Domain Users").find(">0</a>"), std::string::npos);
  // Sorted by lower-cased name.
  auto rows = table_rows(page.body);
  EXPECT_LT(page.body.find(">DnsAdmins<"), page.body.find(">Domain Admins<"));
  EXPECT_LT(page.body.find(">Domain Users<"), page.body.find(">Enterprise Admins<"));
  // A lower bound and not an exact count, since groups of other tests may be on the shared DC at
  // the same time.
  EXPECT_GE(rows.size(), 30u);
}

TEST_F(GroupsOnTheTestDc, CreateEditClearAndDeleteAGroupWithAnAwkwardName) {
  // Each odd character tests a different step: "&" the HTML escaping, "#" and "%" the URL
  // encoding, the accented letters UTF-8. "%41" would turn into "A" if the path were decoded
  // twice.
  const std::string name = "Grp & Team @#%41 Ünï " + dorvane::test::unique_suffix();
  const std::string shown = "Grp &amp; Team @#%41 Ünï " + name.substr(name.size() - 6);
  created_.push_back(name);
  const std::string path = app_->base() + "/groups/" + urlencode_strict(name);

  // The type is a signed 32-bit number: -2147483646 is 0x80000002, the security bit with the
  // global bit 0x2, hence the "Global Security" label looked for below.
  auto row = post_one(app_->base() + "/groups/new", {{"name", name}, {"description", "First"}, {"group_type", "-2147483646"}});
  expect_audit(row, "group.create", name);
  auto entries = find(name);
  ASSERT_EQ(entries.size(), 1u);
  // (The directory gives the DN back in its own escaping, a backslash before the "#".)
  std::string dn = entries[0].dn;
  // Dropping the backslashes makes the comparison independent of which characters the directory
  // chose to escape. It works because the name has none of its own.
  std::erase(dn, '\\');
  EXPECT_EQ(dn, "CN=" + name + ",CN=Users," + dc_->base_dn);
  EXPECT_EQ(entries[0].first("groupType"), "-2147483646");
  EXPECT_EQ(entries[0].first("description"), "First");

  auto page = app_->get(app_->base() + "/groups");
  auto listed = row_of(page.body, shown);
  ASSERT_FALSE(listed.empty()) << shown;
  EXPECT_NE(listed.find("badge bg-primary\">Global Security<"), std::string::npos);
  EXPECT_NE(listed.find(">First</small>"), std::string::npos);
  EXPECT_NE(listed.find(">0</a>"), std::string::npos);
  // The row's route, which its edit and delete dialogs post to.
  EXPECT_EQ(listed.rfind("<tr data-path=\"" + path + "\">", 0), 0u) << listed;

  row = post_one(path + "/edit", {{"description", "Second"}});
  expect_audit(row, "group.update", name);
  EXPECT_EQ(find(name)[0].first("description"), "Second");

  // Clearing removes the description; clearing what is already gone changes nothing and works.
  for (int round = 0; round < 2; ++round) {
    // The first round removes "Second"; the second finds no description and must still be audited
    // as a success.
    row = post_one(path + "/edit", {{"description", ""}});
    EXPECT_EQ(row.result, "success") << round << ": " << row.detail;
    EXPECT_EQ(find(name)[0].attrs.count("description"), 0u);
  }

  row = post_one(path + "/delete");
  EXPECT_EQ(row.action, "group.delete");
  EXPECT_EQ(row.result, "success") << row.detail;
  EXPECT_TRUE(find(name).empty());
  EXPECT_TRUE(row_of(app_->get(app_->base() + "/groups").body, shown).empty());

  // With the group gone, the lookup finds nothing, so the detail is the app's own "not found"
  // text, without an LDAP result code. The edit after it ends the same way.
  row = post_one(path + "/delete");
  EXPECT_EQ(row.result, "failure");
  EXPECT_EQ(row.detail, "Group '" + name + "' not found");
  row = post_one(path + "/edit", {{"description", "x"}});
  EXPECT_EQ(row.detail, "Group '" + name + "' not found");
}

TEST_F(GroupsOnTheTestDc, CreateADomainLocalDistributionGroup) {
  const std::string name = "dl-dist-" + dorvane::test::unique_suffix();
  created_.push_back(name);
  // Type 4 is the domain local bit without the security bit, so the number is positive and the
  // label says "Distribution".
  auto row = post_one(app_->base() + "/groups/new", {{"name", name}, {"description", ""}, {"group_type", "4"}});
  EXPECT_EQ(row.result, "success") << row.detail;
  auto entries = find(name);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first("groupType"), "4");
  EXPECT_EQ(entries[0].attrs.count("description"), 0u);
  auto listed = row_of(app_->get(app_->base() + "/groups").body, name);
  EXPECT_NE(listed.find("badge bg-secondary\">Domain Local Distribution<"), std::string::npos) << listed;
  EXPECT_EQ(post_one(app_->base() + "/groups/" + name + "/delete").result, "success");
}

TEST_F(GroupsOnTheTestDc, NamesTheDirectoryRefusesAreAuditedFailuresWithThePrefix) {
  // The unique suffix rules out a refusal for a name already taken, which leaves the comma and the
  // slash as the reason.
  for (std::string name : {"Sales, EMEA " + dorvane::test::unique_suffix(), "a/b " + dorvane::test::unique_suffix()}) {
    created_.push_back(name);
    auto row = post_one(app_->base() + "/groups/new", {{"name", name}, {"description", ""}, {"group_type", "2"}});
    EXPECT_EQ(row.target, name);
    EXPECT_EQ(row.result, "failure");
    // Only the text up to "rc=" is compared; the code and message after it are the directory's.
    EXPECT_EQ(row.detail.rfind("Failed to create group: LDAP operation result: rc=", 0), 0u) << row.detail;
    EXPECT_TRUE(find(name).empty());
  }
  // An existing name is the directory's to refuse as well.
  auto row = post_one(app_->base() + "/groups/new", {{"name", "Domain Admins"}, {"description", ""}, {"group_type", "2"}});
  // "Domain Admins" must stay out of created_: TearDown deletes every name in there, and would
  // take the built-in group off the shared DC.
  EXPECT_EQ(row.result, "failure");
  EXPECT_EQ(row.detail.rfind("Failed to create group: LDAP operation result: rc=", 0), 0u) << row.detail;
}

}  // namespace
}  // namespace dorvane::pages
