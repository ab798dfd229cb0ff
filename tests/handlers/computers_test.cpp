// The computers page and its changes: the routes through a running app (a scripted LDAP server
// for names the test DC cannot hold, the test DC for the rest), with their audit rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ldap/messages.hpp"
#include "support/directory_page_test.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/html.hpp"
#include "support/ldapmodify.hpp"
#include "support/testdc.hpp"
#include "util/encoding.hpp"

namespace dorvane::pages {
namespace {

using namespace dorvane::directory;
using namespace dorvane::test::directory_pages;

// --- The routes through a running app --------------------------------------------------------

TEST(ComputerRoutes, ANameWithAPercentEscapeAndASpaceIsFoundAsTyped) {
  ComputerDirectory d;
  d.name = "PC %41 x";
  // The DN holds the name literally, percent sign included, so a request only finds the computer
  // if its path decodes to exactly this text.
  d.dn = "CN=PC %41 x,CN=Computers," + kBase;
  d.uac = "4098";
  FakeLdapServer server(d.script());
  DirectoryApp app(std::make_unique<RunningApp>(), scripted_dc(), server.url(), false);
  // Taken before the changes, so that audit_since gives only the rows they cause.
  auto mark = app.audit_mark();
  // The percent sign is itself encoded as %25. Decoded once, the path gives "PC %41 x" again;
  // decoded twice it would give "PC A x", a computer the directory does not hold.
  auto r = app.post(app.base() + "/computers/" + urlencode_strict(d.name) + "/toggle", {{"enable", "true"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), app.base() + "/computers");
  r = app.post(app.base() + "/computers/" + urlencode_strict(d.name) + "/delete");
  EXPECT_EQ(r.header("location"), app.base() + "/computers");
  auto rows = app.audit_since(mark);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].action, "computer.enable");
  EXPECT_EQ(rows[1].action, "computer.delete");
  for (const auto& row : rows) {
    EXPECT_EQ(row.target, "PC %41 x");
    EXPECT_EQ(row.result, "success") << row.detail;
  }
}

// Any single value other than "true" counts as a request to disable, even an empty one or one with
// a trailing space. A missing or repeated field is refused instead, before anything is audited.
TEST(ComputerRoutes, TheToggleFlagIsExactlyTrueAndTheFormIsRequired) {
  ComputerDirectory d;
  FakeLdapServer server(d.script());
  DirectoryApp app(std::make_unique<RunningApp>(), scripted_dc(), server.url(), false);
  auto mark = app.audit_mark();
  for (const char* value : {"TRUE", "1", "on", "", "true "}) {
    app.post(app.base() + "/computers/PC1/toggle", {{"enable", value}});
  }
  auto rows = app.audit_since(mark);
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& row : rows) EXPECT_EQ(row.action, "computer.disable");
  // Each disables from the value read (the scripted computer stays at 4096): 4096 out, 4098 in.
  for (const auto& m : server.requests())
    if (m.op == op::kModifyRequest) {
      // The change names both the value that was read and the new one. LDAP fails the removal of a
      // value that is not there, so flags changed by someone else after the read are not silently
      // overwritten.
      ASSERT_EQ(m.mods.size(), 2u);
      EXPECT_EQ(m.mods[0].values, std::vector<std::string>{"4096"});
      // 4096 plus the disabled bit, 2, makes 4098.
      EXPECT_EQ(m.mods[1].values, std::vector<std::string>{"4098"});
    }

  // A fresh mark: none of the requests from here on may leave an audit row, because each is turned
  // away before a change begins.
  mark = app.audit_mark();
  EXPECT_EQ(app.post(app.base() + "/computers/PC1/toggle", {}).status, 422);
  EXPECT_EQ(app.post(app.base() + "/computers/PC1/toggle", {{"enable", "true"}, {"enable", "true"}}).status, 422);
  // An id well past the one this app registered, so that it names no server.
  const std::string other = "/servers/" + std::to_string(app.server_id() + 100) + "/computers";
  // All three requests are sent while the list is built, before the first answer is checked.
  for (auto r : {app.get(other), app.post(other + "/PC1/toggle", {{"enable", "true"}}), app.post(other + "/PC1/delete")}) {
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/");
  }
  EXPECT_TRUE(app.audit_since(mark).empty());
}

TEST(ComputerRoutes, AListFailureShowsTheTextAboveTheTableHeadings) {
  // Searches get result 4 and other requests succeed, so the failure arises while listing and not
  // while connecting.
  FakeLdapServer server(dc_of(kBase, [](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest)
      s.answer(req, 4, "", "too many");
    else
      s.answer(req);
  }));
  DirectoryApp app(std::make_unique<RunningApp>(), scripted_dc(), server.url(), false);
  auto page = app.get(app.base() + "/computers");
  EXPECT_EQ(page.status, 200);
  // The quotes of the LDAP text arrive HTML-escaped, as the message is shown inside the page.
  EXPECT_NE(page.body.find("LDAP operation result: rc=4 (sizeLimitExceeded), dn: &quot;&quot;, text: &quot;too many&quot;"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<th>Operating System</th>"), std::string::npos);
  // A failed listing must not read like a directory without computers.
  EXPECT_EQ(page.body.find("No computers found"), std::string::npos);
}

// --- Against the test DC ---------------------------------------------------------------------

std::string row_of(const std::string& page, const std::string& name) {
  // The whole name cell is matched, closing tag included. A name that appears only in the host
  // name column, or as the beginning of a longer name, therefore does not count.
  for (const auto& r : table_rows(page))
    if (r.find("<span class=\"fw-medium\" data-cell=\"name\">" + name + "</span>") != std::string::npos) return r;
  // An empty text means the computer is not listed; callers check for it before looking into the
  // row.
  return {};
}

// Gives each case two new disabled computers on the test DC, one with a host name and operating
// system and one without, and removes them afterwards together with whatever the case added.
class ComputersOnTheTestDc : public AppOnTheTestDc {
 protected:
  void SetUp() override {
    AppOnTheTestDc::SetUp();
    // A skip in the base class only ends the base SetUp, so this one has to stop by itself before
    // it uses the DC.
    if (IsSkipped()) return;
    std::string sfx = dorvane::test::unique_suffix();
    // The prefixes fix the sort order the list test relies on: CDA before CDB, and both before
    // DC1.
    described_ = "CDA" + sfx;
    bare_ = "CDB" + sfx;
    for (const auto& name : {described_, bare_}) {
      auto [status, out] = dorvane::test::samba_tool(*dc_, {"computer", "create", name});
      ASSERT_EQ(status, 0) << out;
    }
    // samba-tool leaves the host name and the system empty; give them to one of the two.
    const std::string ldif = "dn: CN=" + described_ + ",CN=Computers," + dc_->base_dn +
                             "\nchangetype: modify\nreplace: dNSHostName\ndNSHostName: " + described_ +
                             ".dorvane.test\n-\nreplace: operatingSystem\noperatingSystem: Debian GNU/Linux\n-\n"
                             "replace: operatingSystemVersion\noperatingSystemVersion: 12 (bookworm)\n-\n";
    ASSERT_EQ(ldapmodify(ldif), 0);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a skipped or failed SetUp, when there may be no DC to
    // clean.
    if (dc_ == nullptr) return;
    // The outcome is ignored on purpose of cleaning up: a case may already have deleted one of the
    // two, as the list test does.
    for (const auto& name : {described_, bare_}) dorvane::test::samba_tool(*dc_, {"computer", "delete", name});
    // What a case added itself, the entries below a container before the container.
    for (auto it = added_.rbegin(); it != added_.rend(); ++it)
      dorvane::test::ldapmodify(*dc_, "dn: " + *it + "\nchangetype: delete\n");
  }
  // Adds the entries of the LDIF (plain entries, parents first) and removes them after the case.
  void add_entries(const std::vector<std::string>& dns, const std::string& ldif) {
    // Noted before the write, so that entries are still removed when the LDIF fails halfway.
    added_.insert(added_.end(), dns.begin(), dns.end());
    auto [status, out] = dorvane::test::ldapmodify(*dc_, ldif, true);
    ASSERT_EQ(status, 0) << out;
  }
  // The member hides the namespace function of the same name, hence the full qualification below.
  // A failure is recorded here with the tool's output, and the returned status lets the caller
  // decide whether to stop.
  int ldapmodify(const std::string& ldif) {
    auto [status, out] = dorvane::test::ldapmodify(*dc_, ldif);
    EXPECT_EQ(status, 0) << out;
    return status;
  }
  // Asks the DC itself rather than the page. The search covers the whole domain by cn and wants
  // exactly one match, so two computers sharing a name also give "(not found)".
  std::string uac_of(const std::string& name) {
    auto e = dorvane::test::ldapsearch(*dc_, dc_->base_dn, "sub", "(&(objectClass=computer)(cn=" + name + "))",
                                         {"userAccountControl"});
    return e.size() == 1 ? e[0].first("userAccountControl") : "(not found)";
  }
  AuditRow post_one(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    return app_->post_change(path, "/computers", fields);
  }

  std::string described_, bare_;
  // DNs in the order they were added, parents first. TearDown walks the list backwards because
  // LDAP does not delete an entry that still has children.
  std::vector<std::string> added_;
};

// Follows the two computers through their whole life on the page. The steps build on each other:
// each toggle starts from the value the previous one left, and the last delete needs the computer
// to be gone already.
TEST_F(ComputersOnTheTestDc, ListEnableDisableAndDelete) {
  auto page = app_->get(app_->base() + "/computers");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Computers - test dc - Dorvane</title>"), std::string::npos);
  EXPECT_EQ(page.body.find("alert-danger"), std::string::npos);

  auto described = row_of(page.body, described_);
  ASSERT_FALSE(described.empty()) << page.body;
  EXPECT_NE(described.find("<td><small>" + described_ + ".dorvane.test</small></td>"), std::string::npos) << described;
  EXPECT_NE(described.find("<td>Debian GNU&#x2F;Linux</td>"), std::string::npos) << described;
  EXPECT_NE(described.find(">12 (bookworm)</small>"), std::string::npos);
  EXPECT_NE(described.find("Disabled"), std::string::npos);  // samba-tool creates them disabled (4098)
  EXPECT_NE(described.find("title=\"Enable computer account\""), std::string::npos);
  auto bare = row_of(page.body, bare_);
  ASSERT_FALSE(bare.empty());
  // Without values the columns differ: the host name cell stays empty, while the system and its
  // version each show a dash.
  EXPECT_NE(bare.find("<td><small></small></td>"), std::string::npos) << bare;
  EXPECT_NE(bare.find("<td>—</td>"), std::string::npos) << bare;
  EXPECT_NE(bare.find("<small class=\"text-muted\">—</small>"), std::string::npos) << bare;
  // The domain controller is a computer too.
  auto dc = row_of(page.body, "DC1");
  ASSERT_FALSE(dc.empty());
  EXPECT_NE(dc.find("Enabled"), std::string::npos);
  // Compares positions in the page to check sorting by name. The angle brackets tie each match to
  // a complete element text.
  EXPECT_LT(page.body.find(">" + described_ + "<"), page.body.find(">" + bare_ + "<"));
  EXPECT_LT(page.body.find(">" + bare_ + "<"), page.body.find(">DC1<"));

  const std::string path = app_->base() + "/computers/" + urlencode_strict(described_);
  EXPECT_EQ(uac_of(described_), "4098");
  auto row = post_one(path + "/toggle", {{"enable", "true"}});
  expect_audit(row, "computer.enable", described_);
  // Enabling clears only the disabled bit: 4098 - 2 = 4096. Reading it from the DC shows that the
  // audited success was really stored.
  EXPECT_EQ(uac_of(described_), "4096");
  described = row_of(app_->get(app_->base() + "/computers").body, described_);
  EXPECT_NE(described.find("Enabled"), std::string::npos);
  // The button now offers the opposite change, so it follows the stored state.
  EXPECT_NE(described.find("title=\"Disable computer account\""), std::string::npos);

  row = post_one(path + "/toggle", {{"enable", "false"}});
  EXPECT_EQ(row.action, "computer.disable");
  EXPECT_EQ(row.result, "success") << row.detail;
  EXPECT_EQ(uac_of(described_), "4098");

  row = post_one(app_->base() + "/computers/" + bare_ + "/delete");
  EXPECT_EQ(row.action, "computer.delete");
  EXPECT_EQ(row.result, "success") << row.detail;
  EXPECT_EQ(uac_of(bare_), "(not found)");
  EXPECT_TRUE(row_of(app_->get(app_->base() + "/computers").body, bare_).empty());
  // Deleting the same name again must be audited as a failure, not pass as already done.
  row = post_one(app_->base() + "/computers/" + bare_ + "/delete");
  EXPECT_EQ(row.result, "failure");
  EXPECT_EQ(row.detail, "Computer '" + bare_ + "' not found");
}

// Two computers of one cn, in CN=Computers and in an OU: both are listed, and a change by that
// name touches neither of them and is audited as a failure.
TEST_F(ComputersOnTheTestDc, TwoComputersSharingANameAreListedAndNeitherIsChanged) {
  const std::string name = "CDN" + dorvane::test::unique_suffix();
  const std::string ou = "OU=" + name + "," + dc_->base_dn;
  const std::string in_computers = "CN=" + name + ",CN=Computers," + dc_->base_dn;
  const std::string in_ou = "CN=" + name + "," + ou;
  // The OU allows a second entry with the same cn, since only the full DN must differ. Account
  // names must be unique in the domain, so the second gets a "b". One starts disabled (4098) and
  // the other enabled (4096), so a wrongly applied enable would alter the first and a wrongly
  // applied disable the second.
  add_entries({ou, in_computers, in_ou},
              "dn: " + ou + "\nobjectClass: organizationalUnit\nou: " + name + "\n\n" +
              "dn: " + in_computers + "\nobjectClass: computer\nsAMAccountName: " + name + "$\nuserAccountControl: 4098\n\n" +
              "dn: " + in_ou + "\nobjectClass: computer\nsAMAccountName: " + name + "b$\nuserAccountControl: 4096\n");
  // Reads by DN, because a search by cn would find both computers and could not tell them apart.
  auto uac_at = [&](const std::string& dn) {
    auto e = dorvane::test::ldapsearch(*dc_, dn, "base", "(objectClass=*)", {"userAccountControl"});
    return e.size() == 1 ? e[0].first("userAccountControl") : "(not found)";
  };

  auto page = app_->get(app_->base() + "/computers");
  ASSERT_EQ(page.status, 200);
  // Counted here because row_of stops at the first match.
  size_t rows = 0;
  for (const auto& r : table_rows(page.body))
    if (r.find("<span class=\"fw-medium\" data-cell=\"name\">" + name + "</span>") != std::string::npos) ++rows;
  EXPECT_EQ(rows, 2u) << page.body;

  const std::string path = app_->base() + "/computers/" + urlencode_strict(name);
  const std::string text = "More than one computer is named '" + name + "'";
  // The three changes are posted in this order while the list is built, so all have run before the
  // first row is checked.
  const std::vector<std::pair<AuditRow, std::string>> changes = {
      {post_one(path + "/toggle", {{"enable", "true"}}), "computer.enable"},
      {post_one(path + "/toggle", {{"enable", "false"}}), "computer.disable"},
      {post_one(path + "/delete"), "computer.delete"},
  };
  for (const auto& [row, action] : changes) {
    expect_audit(row, action, name, "failure");
    EXPECT_EQ(row.detail, text) << action;
  }
  // Both entries still being found with their starting values shows that neither toggle nor the
  // delete reached them.
  EXPECT_EQ(uac_at(in_computers), "4098");
  EXPECT_EQ(uac_at(in_ou), "4096");
}

}  // namespace
}  // namespace dorvane::pages
