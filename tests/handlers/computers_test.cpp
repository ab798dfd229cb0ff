// The computers page and its changes: the list, toggle and delete requests against a scripted
// LDAP server, and the routes through a running app (the scripted server for names
// the test DC cannot hold, the test DC for the rest), with their audit rows.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "directory/computers.hpp"
#include "directory/dn.hpp"
#include "ldap/filter_parser.hpp"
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

// A directory with one computer, found by its cn, whose userAccountControl read gives `uac`
// (no value when none); writes answer `write_rc`. The root DSE is answered as a DC of kBase.
struct Directory {
  std::string name = "PC1";
  std::string dn = "CN=PC1,CN=Computers," + kBase;
  std::optional<std::string> uac = "4096";
  int write_rc = 0;

  test::FakeScript script() const {
    return dc_of(kBase, [d = *this](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op == op::kModifyRequest || req.op == op::kDelRequest)
        return s.answer(req, d.write_rc, "", d.write_rc ? "refused" : "");
      if (req.op != op::kSearchRequest) return s.answer(req);
      if (req.scope == 2 &&
          req.filter == ber_filter("(&(objectClass=computer)(cn=" + directory::ldap_filter_escape(d.name) + "))")) {
        s.entry(req.id, d.dn, {});
      } else if (req.scope == 0 && req.dn == d.dn) {
        ldap::AttrValues attrs;
        if (d.uac) attrs.push_back({"userAccountControl", {*d.uac}});
        s.entry(req.id, d.dn, attrs);
      }
      s.answer(req);
    });
  }
};

TEST(ListComputers, OneSubtreeSearchSortedByName) {
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    for (const char* n : {"PC-b", "pc-a", "PC-C"}) s.entry(req.id, std::string("CN=") + n + ",DC=x", {{"cn", {n}}});
    s.answer(req);
  });
  std::vector<std::string> names;
  on_directory(server, [&](directory::DirectoryConnection& c) -> asio::awaitable<void> {
    auto rows = co_await list_computers(c);
    EXPECT_TRUE(rows.ok());
    if (rows)
      for (const auto& r : *rows) names.push_back(r.name);
  });
  EXPECT_EQ(names, (std::vector<std::string>{"pc-a", "PC-b", "PC-C"}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].dn, kBase);
  EXPECT_EQ(reqs[0].scope, 2);
  EXPECT_EQ(reqs[0].filter, ber_filter("(objectClass=computer)"));
  EXPECT_EQ(reqs[0].attrs, (std::vector<std::string>{"cn", "sAMAccountName", "dNSHostName", "operatingSystem",
                                                     "operatingSystemVersion", "userAccountControl"}));
}

// --- The changes -----------------------------------------------------------------------------

TEST(ToggleComputer, OnlyTheDisabledBitChanges) {
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"4098", true, "4096"}, {"4096", false, "4098"}, {"4096", true, "4096"}, {"532482", true, "532480"}, {"-1", true, "-3"}};
  for (const auto& [uac, enable, written] : cases) {
    Directory d;
    d.uac = uac;
    FakeLdapServer server(d.script());
    std::string got;
    on_directory(server, [&](directory::DirectoryConnection& c) -> asio::awaitable<void> {
      got = text_of(co_await set_computer_enabled(c, "PC1", enable));
    });
    EXPECT_EQ(got, "ok");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].filter, ber_filter("(&(objectClass=computer)(cn=PC1))"));
    EXPECT_EQ(reqs[1].dn, d.dn);  // read on the same connection right before the write
    EXPECT_EQ(reqs[1].scope, 0);
    EXPECT_EQ(reqs[1].attrs, std::vector<std::string>{"userAccountControl"});
    EXPECT_EQ(reqs[2].op, op::kModifyRequest);
    EXPECT_EQ(reqs[2].dn, d.dn);
    ASSERT_EQ(reqs[2].mods.size(), 1u);
    EXPECT_EQ(reqs[2].mods[0].op, Mod::Op::Replace);
    EXPECT_EQ(reqs[2].mods[0].attr, "userAccountControl");
    EXPECT_EQ(reqs[2].mods[0].values, std::vector<std::string>{written}) << uac << (enable ? " enable" : " disable");
  }
}

TEST(ComputerChanges, FailureTexts) {
  struct Case {
    const char* what;
    Directory d;
    std::string name;
    bool toggle;
    std::string outcome;
    size_t requests;
  };
  Directory unreadable;
  unreadable.uac = "abc";
  Directory missing_uac;
  missing_uac.uac.reset();
  Directory refusing;
  refusing.write_rc = 50;
  Directory with_children;
  with_children.write_rc = 66;
  const std::string dn = Directory().dn;
  const std::vector<Case> cases = {
      {"no such computer (toggle)", Directory(), "PC2", true, "Computer 'PC2' not found", 1},
      {"no such computer (delete)", Directory(), "PC2", false, "Computer 'PC2' not found", 1},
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
      if (c.toggle)
        s = co_await set_computer_enabled(conn, c.name, true);
      else
        s = co_await delete_computer(conn, c.name);
      got = text_of(s);
    });
    EXPECT_EQ(got, c.outcome) << c.what;
    EXPECT_EQ(server.requests().size(), c.requests) << c.what;
  }
}

TEST(ComputerChanges, DeleteSendsOneDeleteOfTheFoundDn) {
  Directory d;
  FakeLdapServer server(d.script());
  std::string got;
  on_directory(server, [&](directory::DirectoryConnection& c) -> asio::awaitable<void> {
    got = text_of(co_await delete_computer(c, "PC1"));
  });
  EXPECT_EQ(got, "ok");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].op, op::kDelRequest);
  EXPECT_EQ(reqs[1].dn, d.dn);
}

// --- The routes through a running app --------------------------------------------------------

TEST(ComputerRoutes, ANameWithAPercentEscapeAndASpaceIsFoundAsTyped) {
  Directory d;
  d.name = "PC %41 x";
  d.dn = "CN=PC %41 x,CN=Computers," + kBase;
  d.uac = "4098";
  FakeLdapServer server(d.script());
  DirectoryApp app(std::make_unique<RunningApp>(), scripted_dc(), server.url(), false);
  auto mark = app.audit_mark();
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

TEST(ComputerRoutes, TheToggleFlagIsExactlyTrueAndTheFormIsRequired) {
  Directory d;
  FakeLdapServer server(d.script());
  DirectoryApp app(std::make_unique<RunningApp>(), scripted_dc(), server.url(), false);
  auto mark = app.audit_mark();
  for (const char* value : {"TRUE", "1", "on", "", "true "}) {
    app.post(app.base() + "/computers/PC1/toggle", {{"enable", value}});
  }
  auto rows = app.audit_since(mark);
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& row : rows) EXPECT_EQ(row.action, "computer.disable");
  for (const auto& m : server.requests())
    if (m.op == op::kModifyRequest) EXPECT_EQ(m.mods[0].values, std::vector<std::string>{"4098"});

  mark = app.audit_mark();
  EXPECT_EQ(app.post(app.base() + "/computers/PC1/toggle", {}).status, 422);
  EXPECT_EQ(app.post(app.base() + "/computers/PC1/toggle", {{"enable", "true"}, {"enable", "true"}}).status, 422);
  const std::string other = "/servers/" + std::to_string(app.server_id() + 100) + "/computers";
  for (auto r : {app.get(other), app.post(other + "/PC1/toggle", {{"enable", "true"}}), app.post(other + "/PC1/delete")}) {
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/");
  }
  EXPECT_TRUE(app.audit_since(mark).empty());
}

TEST(ComputerRoutes, AListFailureShowsTheTextAboveTheTableHeadings) {
  FakeLdapServer server(dc_of(kBase, [](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest)
      s.answer(req, 4, "", "too many");
    else
      s.answer(req);
  }));
  DirectoryApp app(std::make_unique<RunningApp>(), scripted_dc(), server.url(), false);
  auto page = app.get(app.base() + "/computers");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("LDAP operation result: rc=4 (sizeLimitExceeded), dn: &quot;&quot;, text: &quot;too many&quot;"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<th>Operating System</th>"), std::string::npos);
  EXPECT_EQ(page.body.find("No computers found"), std::string::npos);
}

// --- Against the test DC ---------------------------------------------------------------------

std::string row_of(const std::string& page, const std::string& name) {
  for (const auto& r : table_rows(page))
    if (r.find("<span class=\"fw-medium\">" + name + "</span>") != std::string::npos) return r;
  return {};
}

class ComputersOnTheTestDc : public AppOnTheTestDc {
 protected:
  void SetUp() override {
    AppOnTheTestDc::SetUp();
    if (IsSkipped()) return;
    std::string sfx = dorvane::test::unique_suffix();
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
    if (dc_ == nullptr) return;
    for (const auto& name : {described_, bare_}) dorvane::test::samba_tool(*dc_, {"computer", "delete", name});
  }
  int ldapmodify(const std::string& ldif) {
    auto [status, out] = dorvane::test::ldapmodify(*dc_, ldif);
    EXPECT_EQ(status, 0) << out;
    return status;
  }
  std::string uac_of(const std::string& name) {
    auto e = dorvane::test::ldapsearch(*dc_, dc_->base_dn, "sub", "(&(objectClass=computer)(cn=" + name + "))",
                                         {"userAccountControl"});
    return e.size() == 1 ? e[0].first("userAccountControl") : "(not found)";
  }
  AuditRow post_one(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    return app_->post_change(path, "/computers", fields);
  }

  std::string described_, bare_;
};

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
  EXPECT_NE(bare.find("<td><small></small></td>"), std::string::npos) << bare;
  EXPECT_NE(bare.find("<td>—</td>"), std::string::npos) << bare;
  EXPECT_NE(bare.find("<small class=\"text-muted\">—</small>"), std::string::npos) << bare;
  // The domain controller is a computer too.
  auto dc = row_of(page.body, "DC1");
  ASSERT_FALSE(dc.empty());
  EXPECT_NE(dc.find("Enabled"), std::string::npos);
  EXPECT_LT(page.body.find(">" + described_ + "<"), page.body.find(">" + bare_ + "<"));
  EXPECT_LT(page.body.find(">" + bare_ + "<"), page.body.find(">DC1<"));

  const std::string path = app_->base() + "/computers/" + urlencode_strict(described_);
  EXPECT_EQ(uac_of(described_), "4098");
  auto row = post_one(path + "/toggle", {{"enable", "true"}});
  expect_audit(row, "computer.enable", described_);
  EXPECT_EQ(uac_of(described_), "4096");
  described = row_of(app_->get(app_->base() + "/computers").body, described_);
  EXPECT_NE(described.find("Enabled"), std::string::npos);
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
  row = post_one(app_->base() + "/computers/" + bare_ + "/delete");
  EXPECT_EQ(row.result, "failure");
  EXPECT_EQ(row.detail, "Computer '" + bare_ + "' not found");
}

}  // namespace
}  // namespace dorvane::pages
