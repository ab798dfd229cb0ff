// The GPO list and links pages and their changes through a running app: against a scripted LDAP
// server for what the real directory cannot be made to do (a failing search, links written by
// other tools, an unreachable server), and against the test DC for the life of a GPO with its
// links, with every change checked in the directory and in the audit log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "directory/gplink.hpp"

#include "support/directory_page_test.hpp"
#include "support/ldapmodify.hpp"
#include "support/loopback.hpp"
#include "support/testdc.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"

namespace dorvane::pages {
namespace {

using namespace dorvane::test::directory_pages;

const std::string kGuid = "0F6C1A2E-1111-4ABC-8DEF-444455556666";
const std::string kGpoDn = "CN={" + kGuid + "},CN=Policies,CN=System," + kBase;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The row whose name cell is `shown_name` (HTML-escaped); empty when not listed.
std::string row_of(const std::string& page, const std::string& shown_name) {
  for (const auto& r : table_rows(page))
    if (has(r, "<span class=\"fw-medium\" data-cell=\"name\">" + shown_name + "</span>")) return r;
  return {};
}

// --- Against a scripted directory -----------------------------------------------------------

// A DC of kBase holding the GPO "Desk Policy" (listed, and found when read by its DN) and the
// containers given (DN, attributes) for the link search; the link search fails with rc 4 when
// asked; a read of OU=Sales shows `sales_links` as its gPLink, when given; other requests
// succeed.
struct ScriptedDirectory {
  std::vector<std::pair<std::string, ldap::AttrValues>> containers;
  bool fail_links = false;
  std::optional<std::string> sales_links;

  test::FakeScript script() const {
    return dc_of(kBase, [*this](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op != op::kSearchRequest) return s.answer(req);
      if (req.scope == 1 || (req.scope == 0 && req.dn == kGpoDn)) {
        s.entry(req.id, kGpoDn, {{"cn", {"{" + kGuid + "}"}}, {"displayName", {"Desk Policy"}}});
      } else if (req.scope == 0 && req.dn == "OU=Sales," + kBase) {
        ldap::AttrValues attrs;
        if (sales_links) attrs.push_back({"gPLink", {*sales_links}});
        s.entry(req.id, req.dn, attrs);
      } else if (req.filter == ber_filter("(gPLink=*)")) {
        if (fail_links) return s.answer(req, 4, "", "too many");
        for (const auto& [dn, attrs] : containers) s.entry(req.id, dn, attrs);
      } else if (req.filter == ber_filter("(objectClass=organizationalUnit)")) {
        s.entry(req.id, "OU=Sales," + kBase, {{"ou", {"Sales"}}});
      }
      s.answer(req);
    });
  }
};

struct GpoApp : FakeDirectoryApp {
  using FakeDirectoryApp::FakeDirectoryApp;
  std::string links_path(const std::string& guid) { return app.base() + "/gpo/" + guid + "/links"; }
};

TEST(GpoLinksPage, AFailedLinkSearchShowsItsTextAboveAnEmptyTable) {
  ScriptedDirectory dir;
  dir.containers = {{"OU=Sales," + kBase, {{"ou", {"Sales"}}, {"gPLink", {"[LDAP://" + kGpoDn + ";0]"}}}}};
  dir.fail_links = true;
  FakeLdapServer server(dir.script());
  GpoApp f(server);
  auto page = f.app.get(f.links_path(kGuid));
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "<title>GPO Links - Desk Policy - Dorvane</title>"));
  EXPECT_TRUE(has(page.body, "role=\"alert\"><i class=\"bi bi-exclamation-triangle\"></i> LDAP operation result: rc=4 (sizeLimitExceeded), dn: &quot;&quot;, text: &quot;too many&quot;</div>"))
      << page.body;
  EXPECT_TRUE(has(page.body, "<th>OU / Container</th>"));
  EXPECT_TRUE(table_rows(page.body).empty());
  EXPECT_FALSE(has(page.body, "This GPO is not linked to any OU"));
  // The link targets were read all the same.
  EXPECT_TRUE(has(page.body, "<option value=\"DC=example,DC=test\">Domain Root (example.test)</option>"));
  EXPECT_TRUE(has(page.body, "<option value=\"OU=Sales,DC=example,DC=test\">Sales</option>"));
}

TEST(GpoLinksPage, LinksOtherToolsWroteInLowerCaseOrTwiceShowOnce) {
  ScriptedDirectory dir;
  const std::string lower = "cn={0f6c1a2e-1111-4abc-8def-444455556666},cn=policies,cn=system,dc=example,dc=test";
  dir.containers = {
      {"OU=Low," + kBase, {{"ou", {"Low"}}, {"gPLink", {"[ldap://" + lower + ";0]"}}}},
      {"OU=Twice," + kBase, {{"ou", {"Twice"}}, {"gPLink", {"[LDAP://" + kGpoDn + ";1][LDAP://" + kGpoDn + ";2]"}}}},
      {"OU=Other," + kBase, {{"ou", {"Other"}}, {"gPLink", {"[LDAP://CN={X},CN=Policies,CN=System," + kBase + ";0]"}}}},
  };
  FakeLdapServer server(dir.script());
  GpoApp f(server);
  const std::string typed = "0f6c1a2e-1111-4abc-8def-444455556666";
  auto page = f.app.get(f.links_path(typed));
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "<i class=\"bi bi-link-45deg\"></i> Desk Policy</h2>"));
  EXPECT_TRUE(has(page.body, "<small class=\"text-muted font-monospace\">" + typed + "</small>"));
  auto rows = table_rows(page.body);
  ASSERT_EQ(rows.size(), 2u) << page.body;
  EXPECT_TRUE(has(rows[0], ">Low</span>"));
  EXPECT_TRUE(has(rows[0], "<span class=\"badge bg-success\">Enabled</span>"));
  EXPECT_TRUE(has(rows[1], ">Twice</span>"));
  EXPECT_TRUE(has(rows[1], "<span class=\"badge bg-secondary\">Disabled</span>"));
}

TEST(GpoRoutes, ChangesSendTheirRequestAuditAndGoBack) {
  ScriptedDirectory dir;
  const std::string other = "[LDAP://CN={X},CN=Policies,CN=System," + kBase + ";0]";
  dir.sales_links = other;
  FakeLdapServer server(dir.script());
  GpoApp f(server);
  auto mark = f.app.audit_mark();
  const std::string list = f.app.base() + "/gpo";

  auto r = f.app.post(list + "/new", {{"display_name", " Sales Policy "}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), list);
  r = f.app.post(list + "/" + kGuid + "/edit", {{"display_name", "Renamed"}, {"flags", "+2"}});
  EXPECT_EQ(r.header("location"), list);
  r = f.app.post(list + "/" + kGuid + "/delete");
  EXPECT_EQ(r.header("location"), list);
  r = f.app.post(list + "/" + kGuid + "/links/add", {{"ou_dn", "OU=Sales," + kBase}});
  EXPECT_EQ(r.header("location"), f.links_path(kGuid));
  r = f.app.post(list + "/" + kGuid + "/links/remove", {{"ou_dn", "OU=Sales," + kBase}});
  EXPECT_EQ(r.header("location"), f.links_path(kGuid));

  auto adds = of_kind(server.requests(), op::kAddRequest);
  ASSERT_EQ(adds.size(), 1u);
  ASSERT_GE(adds[0].attributes.size(), 3u);
  const std::string cn = adds[0].attributes[1].second.at(0);
  EXPECT_EQ(adds[0].dn, "CN=" + cn + ",CN=Policies,CN=System," + kBase);
  EXPECT_EQ(cn.size(), 38u);
  EXPECT_EQ(adds[0].attributes[2].second, std::vector<std::string>{" Sales Policy "});
  auto mods = of_kind(server.requests(), op::kModifyRequest);
  ASSERT_EQ(mods.size(), 3u);
  EXPECT_EQ(mods[0].dn, kGpoDn);
  EXPECT_EQ(mods[0].mods.at(1).values, std::vector<std::string>{"2"});
  EXPECT_EQ(mods[1].dn, "OU=Sales," + kBase);
  EXPECT_EQ(mods[1].mods.at(0).op, ldap::Mod::Op::Delete);
  EXPECT_EQ(mods[1].mods.at(0).values, std::vector<std::string>{other});
  EXPECT_EQ(mods[1].mods.at(1).values, std::vector<std::string>{other + "[LDAP://" + kGpoDn + ";0]"});
  EXPECT_EQ(mods[2].dn, "OU=Sales," + kBase);
  EXPECT_EQ(mods[2].mods.at(0).op, ldap::Mod::Op::Delete);
  EXPECT_EQ(mods[2].mods.at(0).values, std::vector<std::string>{other});
  auto dels = of_kind(server.requests(), op::kDelRequest);
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(dels[0].dn, kGpoDn);

  auto rows = f.app.audit_since(mark);
  ASSERT_EQ(rows.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"gpo.create", " Sales Policy "},
      {"gpo.update", "Renamed"},
      {"gpo.delete", kGuid},
      {"gpo.link", kGuid + " \xE2\x86\x92 OU=Sales," + kBase},
      {"gpo.unlink", kGuid + " \xE2\x9C\x95 OU=Sales," + kBase},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    expect_audit(rows[i], want[i].first, want[i].second);
    EXPECT_EQ(rows[i].server_id, std::to_string(f.app.server_id()));
  }
}

// Edit, delete, link and unlink act only on a GUID: any other path guid is refused before
// connecting, audited as a failure with the route's own target, and answered with the route's
// own redirect (the guid percent-encoded as one segment).
TEST(GpoRoutes, AnIdThatIsNoGuidIsRefusedBeforeConnecting) {
  FakeLdapServer server(ScriptedDirectory{}.script());
  GpoApp f(server);
  const std::string ou = "OU=Sales," + kBase;
  struct Route {
    std::string action, suffix;  // the path after the guid
    std::vector<std::pair<std::string, std::string>> fields;
    bool back_to_links;
  };
  const std::vector<Route> routes = {
      {"gpo.update", "/edit", {{"display_name", "Renamed"}, {"flags", "1"}}, false},
      {"gpo.delete", "/delete", {}, false},
      {"gpo.link", "/links/add", {{"ou_dn", ou}}, true},
      {"gpo.unlink", "/links/remove", {{"ou_dn", ou}}, true},
  };
  const std::vector<std::pair<std::string, std::string>> ids = {
      // as typed, as it goes back in the redirect
      {"X},CN=x;0][LDAP://CN={Y", "X%7D%2CCN%3Dx%3B0%5D%5BLDAP%3A%2F%2FCN%3D%7BY"},
      {kGuid + ";1", kGuid + "%3B1"},
      {"X;CN=Y", "X%3BCN%3DY"},
      {"{" + kGuid + "}", "%7B" + kGuid + "%7D"},
      {"a b/c", "a%20b%2Fc"},
      {"G", "G"},
  };
  for (const auto& route : routes) {
    for (const auto& [guid, in_redirect] : ids) {
      auto mark = f.app.audit_mark();
      auto r = f.app.post(f.app.base() + "/gpo/" + urlencode_strict(guid) + route.suffix, route.fields);
      EXPECT_EQ(r.status, 303) << route.action << " " << guid;
      EXPECT_EQ(r.header("location"), route.back_to_links ? f.links_path(in_redirect) : f.app.base() + "/gpo")
          << route.action << " " << guid;
      auto rows = f.app.audit_since(mark);
      ASSERT_EQ(rows.size(), 1u);
      std::string target = guid;
      if (route.action == "gpo.update") target = "Renamed";
      if (route.action == "gpo.link") target = guid + " \xE2\x86\x92 " + ou;
      if (route.action == "gpo.unlink") target = guid + " \xE2\x9C\x95 " + ou;
      expect_audit(rows[0], route.action, target, "failure");
      EXPECT_EQ(rows[0].detail, "Invalid GPO id '" + guid + "'");
    }
  }
  EXPECT_EQ(server.connections(), 0);
  // The links page only reads: it still shows whatever the path names.
  auto page = f.app.get(f.links_path("a%20b%2Fc"));
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "<title>GPO Links - a b&#x2F;c - Dorvane</title>")) << page.body;
}

// A container DN outside the domain partition is refused after the read of the naming contexts,
// with nothing written, and audited as a failure with the usual target.
TEST(GpoRoutes, ALinkOutsideTheDomainPartitionIsRefused) {
  FakeLdapServer server(ScriptedDirectory{}.script());
  GpoApp f(server);
  const std::string config = "CN=Configuration," + kBase;
  const std::string schema_entry = "CN=Person,CN=Schema,CN=Configuration," + kBase;
  auto mark = f.app.audit_mark();
  auto r = f.app.post(f.links_path(kGuid) + "/add", {{"ou_dn", config}});
  EXPECT_EQ(r.header("location"), f.links_path(kGuid));
  r = f.app.post(f.links_path(kGuid) + "/remove", {{"ou_dn", schema_entry}});
  EXPECT_EQ(r.header("location"), f.links_path(kGuid));
  auto rows = f.app.audit_since(mark);
  ASSERT_EQ(rows.size(), 2u);
  expect_audit(rows[0], "gpo.link", kGuid + " \xE2\x86\x92 " + config, "failure");
  EXPECT_EQ(rows[0].detail, "Failed to link GPO: '" + config + "' is not in the domain partition");
  expect_audit(rows[1], "gpo.unlink", kGuid + " \xE2\x9C\x95 " + schema_entry, "failure");
  EXPECT_EQ(rows[1].detail, "Failed to unlink GPO: '" + schema_entry + "' is not in the domain partition");
  EXPECT_TRUE(of_kind(server.requests(), op::kModifyRequest).empty());
  // Each change read the naming contexts once and nothing of the container.
  int reads = 0;
  for (const auto& req : server.requests()) {
    if (is_naming_contexts_read(req)) ++reads;
    EXPECT_NE(req.dn, config);
    EXPECT_NE(req.dn, schema_entry);
  }
  EXPECT_EQ(reads, 2);
}

TEST(GpoRoutes, FormsTheRouterRefusesAndUnknownServersReachNothing) {
  FakeLdapServer server(ScriptedDirectory{}.script());
  GpoApp f(server);
  auto mark = f.app.audit_mark();
  const std::string gpo = f.app.base() + "/gpo/" + kGuid;
  for (const char* flags : {"abc", "", "2147483648", " 1"})
    EXPECT_EQ(f.app.post(gpo + "/edit", {{"display_name", "n"}, {"flags", flags}}).status, 422) << flags;
  EXPECT_EQ(f.app.post(gpo + "/edit", {{"display_name", "n"}}).status, 422);
  EXPECT_EQ(f.app.post(f.app.base() + "/gpo/new", {}).status, 422);
  EXPECT_EQ(f.app.post(gpo + "/links/add", {}).status, 422);
  EXPECT_EQ(f.app.post(gpo + "/links/remove", {{"ou_dn", "a"}, {"ou_dn", "b"}}).status, 422);
  EXPECT_EQ(f.app.get("/servers/x/gpo").status, 400);

  const std::string other = "/servers/" + std::to_string(f.app.server_id() + 100) + "/gpo";
  for (auto r : {f.app.get(other), f.app.get(other + "/G/links"), f.app.post(other + "/new", {{"display_name", "n"}}),
                 f.app.post(other + "/G/edit", {{"display_name", "n"}, {"flags", "0"}}), f.app.post(other + "/G/delete"),
                 f.app.post(other + "/G/links/add", {{"ou_dn", "x"}}), f.app.post(other + "/G/links/remove", {{"ou_dn", "x"}})}) {
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/");
  }
  EXPECT_TRUE(f.app.audit_since(mark).empty());
  EXPECT_EQ(server.connections(), 0);
}

TEST(GpoRoutes, AnUnreachableDirectoryShowsItsTextAndFailsEveryChange) {
  FakeLdapServer server;
  GpoApp f(server);
  f.app.app().query("UPDATE servers SET ldap_url = 'ldap://127.0.0.1:" + std::to_string(test::free_port()) + "'");
  auto list = f.app.get(f.app.base() + "/gpo");
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(has(list.body, "alert alert-danger"));
  EXPECT_TRUE(has(list.body, "Connection failed: "));
  EXPECT_TRUE(has(list.body, "<th>GUID</th>"));
  EXPECT_FALSE(has(list.body, "No Group Policy Objects found"));

  auto links = f.app.get(f.links_path("some-guid"));
  EXPECT_EQ(links.status, 200);
  EXPECT_TRUE(has(links.body, "<title>GPO Links - some-guid - Dorvane</title>"));
  EXPECT_TRUE(has(links.body, "Connection failed: "));
  EXPECT_TRUE(has(links.body, "<th>Link Status</th>"));
  EXPECT_FALSE(has(links.body, "<option"));

  auto mark = f.app.audit_mark();
  const std::string gpo = f.app.base() + "/gpo/" + kGuid;
  f.app.post(f.app.base() + "/gpo/new", {{"display_name", "n"}});
  f.app.post(gpo + "/edit", {{"display_name", "n"}, {"flags", "1"}});
  f.app.post(gpo + "/delete");
  f.app.post(gpo + "/links/add", {{"ou_dn", "x"}});
  f.app.post(gpo + "/links/remove", {{"ou_dn", "x"}});
  auto rows = f.app.audit_since(mark);
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.result, "failure") << row.action;
    EXPECT_EQ(row.detail.rfind("Connection failed: ", 0), 0u) << row.detail;
  }
}

// --- Against the test DC ---------------------------------------------------------------------

constexpr const char* kDefaultDomainPolicy = "31B2F340-016D-11D2-945F-00C04FB984F9";
constexpr const char* kDefaultDcPolicy = "6AC1786C-016F-11D2-945F-00C04FB984F9";

class GpoOnTheTestDc : public AppOnTheTestDc {
 protected:
  void SetUp() override {
    AppOnTheTestDc::SetUp();
    if (IsSkipped()) return;
    sfx_ = test::unique_suffix();
    // An OU already linked elsewhere (the DC policy, disabled), to see that value kept.
    ou_name_ = "gpo-links-" + sfx_;
    ou_ = "OU=" + ou_name_ + "," + dc_->base_dn;
    ou_links_ = "[LDAP://CN={" + std::string(kDefaultDcPolicy) + "},CN=Policies,CN=System," + dc_->base_dn + ";1]";
    add_ou(ou_, "gPLink: " + ou_links_ + "\n");
  }
  void TearDown() override {
    if (dc_ == nullptr) return;
    for (const auto& dn : cleanup_) test::ldapmodify(*dc_, "dn: " + dn + "\nchangetype: delete\n");
  }

  void add_ou(const std::string& dn, const std::string& extra = "") {
    auto [status, out] = test::ldapmodify(
        *dc_, "dn: " + dn + "\nchangetype: add\nobjectClass: organizationalUnit\n" + extra);
    ASSERT_EQ(status, 0) << out;
    cleanup_.push_back(dn);
  }
  std::string gplink_of(const std::string& dn) {
    auto e = test::ldapsearch(*dc_, dn, "base", "(objectClass=*)", {"gPLink"});
    return e.size() == 1 ? e[0].first("gPLink") : "(no entry)";
  }
  // The GPO whose display name is `name`, as ldapsearch reads it.
  std::vector<test::LdifEntry> gpo_named(const std::string& name) {
    return test::ldapsearch(*dc_, "CN=Policies,CN=System," + dc_->base_dn, "one",
                                       "(&(objectClass=groupPolicyContainer)(displayName=" + name + "))",
                                       {"cn", "objectClass", "displayName", "gPCFileSysPath", "gPCFunctionalityVersion",
                                        "flags", "versionNumber"});
  }
  // Creates a GPO through the page and gives its GUID without braces (empty on failure).
  std::string create_gpo(const std::string& name) {
    auto row = post_one(app_->base() + "/gpo/new", "/gpo", {{"display_name", name}});
    EXPECT_EQ(row.result, "success") << row.detail;
    auto found = gpo_named(name);
    if (found.size() != 1) {
      ADD_FAILURE() << "no GPO named " << name;
      return {};
    }
    std::string cn = found[0].first("cn");
    cleanup_.insert(cleanup_.begin(), found[0].dn);  // before the OUs
    return cn.size() > 2 ? cn.substr(1, cn.size() - 2) : cn;
  }
  std::string gpo_path(const std::string& guid) { return "/gpo/" + guid; }

  std::string sfx_, ou_name_, ou_, ou_links_;
  std::vector<std::string> cleanup_;  // deleted in this order at the end
};

TEST_F(GpoOnTheTestDc, TheDefaultGposAreListedWithTheirLinks) {
  auto page = app_->get(app_->base() + "/gpo");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "<title>GPO - test dc - Dorvane</title>"));
  EXPECT_FALSE(has(page.body, "alert-danger"));
  for (const auto& [name, guid] : {std::pair{"Default Domain Policy", kDefaultDomainPolicy},
                                   std::pair{"Default Domain Controllers Policy", kDefaultDcPolicy}}) {
    auto row = row_of(page.body, name);
    ASSERT_FALSE(row.empty()) << name;
    EXPECT_TRUE(has(row, "<small class=\"font-monospace\">{" + std::string(guid) + "}</small>")) << row;
    EXPECT_TRUE(has(row, "href=\"" + app_->base() + "/gpo/" + urlencode_strict(guid) + "/links\"")) << row;
  }
  // The domain object carries the default policy's link: its row shows the object's name.
  auto links = app_->get(app_->base() + "/gpo/" + ascii_lower(kDefaultDomainPolicy) + "/links");
  ASSERT_EQ(links.status, 200);
  EXPECT_TRUE(has(links.body, "<title>GPO Links - Default Domain Policy - Dorvane</title>"));
  auto row = row_of(links.body, "dorvane");
  ASSERT_FALSE(row.empty()) << links.body;
  EXPECT_TRUE(has(row, ">" + dc_->base_dn + "</small>"));
  EXPECT_TRUE(has(row, "<span class=\"badge bg-success\">Enabled</span>"));
  EXPECT_TRUE(has(links.body, "<option value=\"" + dc_->base_dn + "\">Domain Root (dorvane.test)</option>"));
  EXPECT_TRUE(has(links.body, ">Domain Controllers</option>"));
}

TEST_F(GpoOnTheTestDc, CreateEditLinkUnlinkAndDeleteAGpo) {
  const std::string name = "Dorvane GPO " + sfx_;
  const std::string guid = create_gpo(name);
  ASSERT_EQ(guid.size(), 36u);
  auto found = gpo_named(name);
  ASSERT_EQ(found.size(), 1u);
  const auto& gpo = found[0];
  EXPECT_EQ(gpo.first("cn"), "{" + guid + "}");
  for (char c : guid) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << guid;
  EXPECT_EQ(guid[14], '4');  // a version-4 UUID
  const std::string gpo_dn = "CN={" + guid + "},CN=Policies,CN=System," + dc_->base_dn;
  EXPECT_EQ(gpo.dn, gpo_dn);
  const auto& classes = gpo.attrs.at("objectClass");
  EXPECT_NE(std::find(classes.begin(), classes.end(), "groupPolicyContainer"), classes.end());
  EXPECT_NE(std::find(classes.begin(), classes.end(), "container"), classes.end());
  EXPECT_EQ(gpo.first("gPCFileSysPath"), "\\\\dorvane.test\\SysVol\\dorvane.test\\Policies\\{" + guid + "}");
  EXPECT_EQ(gpo.first("gPCFunctionalityVersion"), "2");
  EXPECT_EQ(gpo.first("flags"), "0");
  EXPECT_EQ(gpo.first("versionNumber"), "0");
  auto listed = row_of(app_->get(app_->base() + "/gpo").body, name);
  EXPECT_TRUE(has(listed, "<span class=\"badge bg-success\">Enabled</span>")) << listed;

  // Rename and set the status, the path guid typed in lower case.
  const std::string renamed = "Renamed GPO " + sfx_;
  auto row = post_one(app_->base() + gpo_path(ascii_lower(guid)) + "/edit", "/gpo", {{"display_name", renamed}, {"flags", "2"}});
  expect_audit(row, "gpo.update", renamed);
  ASSERT_EQ(gpo_named(renamed).size(), 1u);
  EXPECT_EQ(gpo_named(renamed)[0].first("flags"), "2");
  listed = row_of(app_->get(app_->base() + "/gpo").body, renamed);
  EXPECT_TRUE(has(listed, "<span class=\"badge bg-warning text-dark\">Computer Config Disabled</span>")) << listed;
  row = post_one(app_->base() + gpo_path(guid) + "/edit", "/gpo", {{"display_name", renamed}, {"flags", "-1"}});
  EXPECT_EQ(row.result, "success") << row.detail;
  EXPECT_EQ(gpo_named(renamed)[0].first("flags"), "-1");
  listed = row_of(app_->get(app_->base() + "/gpo").body, renamed);
  EXPECT_TRUE(has(listed, "<span class=\"badge bg-warning text-dark\">Enabled</span>")) << listed;

  // Not linked yet; the OU is offered.
  const std::string links = gpo_path(guid) + "/links";
  auto page = app_->get(app_->base() + links);
  EXPECT_TRUE(has(page.body, "This GPO is not linked to any OU"));
  EXPECT_TRUE(has(page.body, "<option value=\"" + ou_ + "\">" + ou_name_ + "</option>"));

  // Link: the value gains one entry after the one it had; linking again changes nothing.
  const std::string mine = "[LDAP://" + gpo_dn + ";0]";
  for (int round = 0; round < 2; ++round) {
    row = post_one(app_->base() + links + "/add", links, {{"ou_dn", ou_}});
    expect_audit(row, "gpo.link", guid + " \xE2\x86\x92 " + ou_);
    EXPECT_EQ(gplink_of(ou_), ou_links_ + mine) << round;
  }
  page = app_->get(app_->base() + links);
  auto linked = row_of(page.body, ou_name_);
  ASSERT_FALSE(linked.empty()) << page.body;
  EXPECT_TRUE(has(linked, ">" + ou_ + "</small>"));
  EXPECT_TRUE(has(linked, "<span class=\"badge bg-success\">Enabled</span>"));

  // Unlink: back to the value it had, byte for byte; again, and the value is only rewritten.
  for (int round = 0; round < 2; ++round) {
    row = post_one(app_->base() + links + "/remove", links, {{"ou_dn", ou_}});
    expect_audit(row, "gpo.unlink", guid + " \xE2\x9C\x95 " + ou_);
    EXPECT_EQ(gplink_of(ou_), ou_links_) << round;
  }
  EXPECT_TRUE(has(app_->get(app_->base() + links).body, "This GPO is not linked to any OU"));

  row = post_one(app_->base() + gpo_path(guid) + "/delete", "/gpo");
  expect_audit(row, "gpo.delete", guid);
  EXPECT_TRUE(gpo_named(renamed).empty());
  EXPECT_TRUE(row_of(app_->get(app_->base() + "/gpo").body, renamed).empty());
}

TEST_F(GpoOnTheTestDc, WhatTheDirectoryOrTheAppRefuses) {
  const std::string guid = create_gpo("Dorvane Refusals " + sfx_);
  ASSERT_FALSE(guid.empty());
  const std::string gpo_dn = "CN={" + guid + "},CN=Policies,CN=System," + dc_->base_dn;

  // A default GPO is protected from deletion.
  auto row = post_one(app_->base() + gpo_path(kDefaultDomainPolicy) + "/delete", "/gpo");
  EXPECT_EQ(row.result, "failure");
  EXPECT_EQ(row.detail.rfind("Failed to delete GPO: LDAP operation result: rc=53 (unwillingToPerform)", 0), 0u) << row.detail;

  // A GPO with a child container is no leaf.
  const std::string child = "CN=User," + gpo_dn;
  auto [status, out] = test::ldapmodify(*dc_, "dn: " + child + "\nchangetype: add\nobjectClass: container\n");
  ASSERT_EQ(status, 0) << out;
  cleanup_.insert(cleanup_.begin(), child);
  row = post_one(app_->base() + gpo_path(guid) + "/delete", "/gpo");
  EXPECT_EQ(row.result, "failure");
  EXPECT_EQ(row.detail.rfind("Failed to delete GPO: LDAP operation result: rc=66 (notAllowedOnNonLeaf)", 0), 0u) << row.detail;
  EXPECT_EQ(gpo_named("Dorvane Refusals " + sfx_).size(), 1u);

  // An edit or a delete of the guid with its braces is refused before connecting, nothing changed.
  row = post_one(app_->base() + gpo_path("%7B" + guid + "%7D") + "/edit", "/gpo", {{"display_name", "x"}, {"flags", "0"}});
  expect_audit(row, "gpo.update", "x", "failure");
  EXPECT_EQ(row.detail, "Invalid GPO id '{" + guid + "}'");
  row = post_one(app_->base() + gpo_path("%7B" + guid + "%7D") + "/delete", "/gpo");
  expect_audit(row, "gpo.delete", "{" + guid + "}", "failure");
  EXPECT_EQ(row.detail, "Invalid GPO id '{" + guid + "}'");
  EXPECT_EQ(gpo_named("Dorvane Refusals " + sfx_).size(), 1u);

  // A guid holding "]" or ";" is refused on link and nothing is written.
  const std::string forged = guid + "},CN=x;0][LDAP://CN={" + kDefaultDcPolicy;
  row = post_one(app_->base() + gpo_path(urlencode_strict(forged)) + "/links/add",
                 gpo_path(encode_path_segment(forged)) + "/links", {{"ou_dn", ou_}});
  EXPECT_EQ(row.result, "failure");
  EXPECT_EQ(row.detail, "Invalid GPO id '" + forged + "'");
  EXPECT_EQ(gplink_of(ou_), ou_links_);
  const std::string semicolon = guid + ";1";
  row = post_one(app_->base() + gpo_path(urlencode_strict(semicolon)) + "/links/add",
                 gpo_path(encode_path_segment(semicolon)) + "/links", {{"ou_dn", ou_}});
  EXPECT_EQ(row.detail, "Invalid GPO id '" + semicolon + "'");
  EXPECT_EQ(gplink_of(ou_), ou_links_);

  // Unlinking from a container without gPLink has no link to remove: nothing is sent.
  const std::string bare = "OU=gpo-bare-" + sfx_ + "," + dc_->base_dn;
  add_ou(bare);
  const std::string links = gpo_path(guid) + "/links";
  row = post_one(app_->base() + links + "/remove", links, {{"ou_dn", bare}});
  expect_audit(row, "gpo.unlink", guid + " \xE2\x9C\x95 " + bare, "failure");
  EXPECT_EQ(row.detail, "Failed to unlink GPO: '" + bare + "' has no GPO links this account can read");
  EXPECT_EQ(gplink_of(bare), "");

  // A DN that names no entry fails the read, without a prefix.
  row = post_one(app_->base() + links + "/add", links, {{"ou_dn", "OU=gpo-none-" + sfx_ + "," + dc_->base_dn}});
  EXPECT_EQ(row.result, "failure");
  EXPECT_EQ(row.detail.rfind("LDAP operation result: rc=32 (noSuchObject)", 0), 0u) << row.detail;
}

// Six GPOs linked to one OU at once: every link that is audited as a success is in the OU's
// gPLink, and every one that is not is audited as a failure that says why.
TEST_F(GpoOnTheTestDc, SixLinksAtOnceAllLandOrFailAloud) {
  const std::string bare = "OU=gpo-six-" + sfx_ + "," + dc_->base_dn;
  add_ou(bare);
  std::vector<std::string> guids;
  for (int i = 0; i < 6; ++i) {
    guids.push_back(create_gpo("Dorvane Six " + std::to_string(i) + " " + sfx_));
    ASSERT_EQ(guids.back().size(), 36u);
  }
  auto mark = app_->audit_mark();
  std::latch start(6);
  std::vector<int> statuses(6, 0);
  std::vector<std::thread> posts;
  for (int i = 0; i < 6; ++i) {
    posts.emplace_back([&, i] {
      start.arrive_and_wait();
      statuses[i] = app_->post(app_->base() + gpo_path(guids[i]) + "/links/add", {{"ou_dn", bare}}).status;
    });
  }
  for (auto& t : posts) t.join();
  for (int s : statuses) EXPECT_EQ(s, 303);

  auto rows = app_->audit_since(mark);
  ASSERT_EQ(rows.size(), 6u);
  const auto links = directory::parse_gplink(gplink_of(bare));
  int successes = 0;
  for (const auto& row : rows) {
    auto guid = std::find_if(guids.begin(), guids.end(), [&](const std::string& g) { return row.target.rfind(g, 0) == 0; });
    ASSERT_NE(guid, guids.end()) << row.target;
    EXPECT_EQ(row.target, *guid + " \xE2\x86\x92 " + bare);
    const std::string dn = "CN={" + *guid + "},CN=Policies,CN=System," + dc_->base_dn;
    const bool linked = std::count(links.begin(), links.end(), directory::GpLinkEntry{dn, 0}) == 1;
    if (row.result == "success") {
      ++successes;
      EXPECT_TRUE(linked) << *guid;
    } else {
      EXPECT_FALSE(linked) << *guid;
      EXPECT_EQ(row.detail, "Failed to link GPO: the links of '" + bare + "' changed meanwhile; try again");
    }
  }
  EXPECT_EQ(static_cast<int>(links.size()), successes);
  std::printf("six links at once: %d landed, %d refused as changed meanwhile\n", successes, 6 - successes);
}

// A link to a GPO that is not there is refused and nothing is written; the link a deleted GPO
// left behind can still be removed.
TEST_F(GpoOnTheTestDc, ALinkToAMissingGpoIsRefusedAndALeftoverLinkCanGo) {
  const std::string guid = create_gpo("Dorvane Leftover " + sfx_);
  ASSERT_EQ(guid.size(), 36u);
  const std::string links = gpo_path(guid) + "/links";
  auto row = post_one(app_->base() + links + "/add", links, {{"ou_dn", ou_}});
  ASSERT_EQ(row.result, "success") << row.detail;
  const std::string left = ou_links_ + "[LDAP://CN={" + guid + "},CN=Policies,CN=System," + dc_->base_dn + ";0]";
  ASSERT_EQ(gplink_of(ou_), left);
  row = post_one(app_->base() + gpo_path(guid) + "/delete", "/gpo");
  ASSERT_EQ(row.result, "success") << row.detail;

  // The deleted GPO, by its id in lower case, and a GUID that never named a GPO.
  for (const std::string& id : {ascii_lower(guid), std::string("0F6C1A2E-0000-4ABC-8DEF-000000000000")}) {
    const std::string path = gpo_path(id) + "/links";
    row = post_one(app_->base() + path + "/add", path, {{"ou_dn", ou_}});
    expect_audit(row, "gpo.link", id + " \xE2\x86\x92 " + ou_, "failure");
    EXPECT_EQ(row.detail, "Failed to link GPO: GPO '" + id + "' not found");
    EXPECT_EQ(gplink_of(ou_), left) << id;
  }

  row = post_one(app_->base() + links + "/remove", links, {{"ou_dn", ou_}});
  expect_audit(row, "gpo.unlink", guid + " \xE2\x9C\x95 " + ou_);
  EXPECT_EQ(gplink_of(ou_), ou_links_);
}

// A link of one GPO and, 0 to 25 ms later, an unlink of another GPO that is not linked there,
// on a container without gPLink, in many rounds: whichever the DC sees first, the link is kept.
// The unlink either read the link and wrote it back, or read nothing and sent nothing.
TEST_F(GpoOnTheTestDc, AnUnlinkRacingALinkNeverTakesTheLink) {
  const std::string linked = create_gpo("Dorvane Race Link " + sfx_);
  const std::string other = create_gpo("Dorvane Race Other " + sfx_);
  ASSERT_EQ(linked.size(), 36u);
  ASSERT_EQ(other.size(), 36u);
  const std::string mine = "[LDAP://CN={" + linked + "},CN=Policies,CN=System," + dc_->base_dn + ";0]";
  std::mt19937 rng(std::random_device{}());
  constexpr int kRounds = 20;
  int nothing_read = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string bare = "OU=gpo-race-" + std::to_string(round) + "-" + sfx_ + "," + dc_->base_dn;
    add_ou(bare);
    const auto delay = std::chrono::milliseconds(rng() % 26);
    auto mark = app_->audit_mark();
    std::thread unlink([&] {
      std::this_thread::sleep_for(delay);
      app_->post(app_->base() + gpo_path(other) + "/links/remove", {{"ou_dn", bare}});
    });
    app_->post(app_->base() + gpo_path(linked) + "/links/add", {{"ou_dn", bare}});
    unlink.join();
    auto rows = app_->audit_since(mark);
    ASSERT_EQ(rows.size(), 2u) << round;
    for (const auto& row : rows) {
      if (row.action == "gpo.link") {
        EXPECT_EQ(row.result, "success") << row.detail;
      } else if (row.result == "failure") {
        ++nothing_read;
        EXPECT_EQ(row.detail, "Failed to unlink GPO: '" + bare + "' has no GPO links this account can read");
      }
    }
    EXPECT_EQ(gplink_of(bare), mine) << "round " << round << ", unlink " << delay.count() << " ms later";
  }
  std::printf("link and unlink at once: the unlink read nothing (and sent nothing) in %d of %d rounds\n", nothing_read,
              kRounds);
}

// An account that may write gPLink but not read it (an allow of WP and a deny of RP on the
// attribute, on this OU alone) reads no links, so it removes none: its unlink fails saying so,
// its link fails saying that the links cannot be read (trying again cannot help), and both
// links of the OU, the enforced Default Domain Policy among them, stay as they were.
TEST_F(GpoOnTheTestDc, AnAccountThatMayWriteTheLinksButNotReadThemRemovesNone) {
  const std::string guid = create_gpo("Dorvane Unseen " + sfx_);
  const std::string third = create_gpo("Dorvane Unseen Third " + sfx_);
  ASSERT_EQ(guid.size(), 36u);
  ASSERT_EQ(third.size(), 36u);
  const std::string ou = "OU=gpo-unseen-" + sfx_ + "," + dc_->base_dn;
  const std::string links = "[LDAP://CN={" + std::string(kDefaultDomainPolicy) + "},CN=Policies,CN=System," +
                            dc_->base_dn + ";2][LDAP://CN={" + guid + "},CN=Policies,CN=System," + dc_->base_dn + ";0]";
  add_ou(ou, "gPLink: " + links + "\n");

  const test::SambaAccount account(*dc_, "gpo-blind-" + sfx_, "Un5een-" + sfx_ + "-Pw!");
  ASSERT_FALSE(account.sid().empty()) << account.why();
  const std::string& sid = account.sid();
  const std::string gplink_attr = "f30e3bbe-9ff0-11d1-b603-0000f80367c1";  // gPLink's schemaIDGUID
  auto [set, set_out] = test::samba_tool(*dc_, {"dsacl", "set", "--objectdn=" + ou, "--sddl=(OA;;WP;" + gplink_attr +
                                                                                        ";;" + sid + ")(OD;;RP;" +
                                                                                        gplink_attr + ";;" + sid + ")"});
  ASSERT_EQ(set, 0) << set_out;

  const test::TestDc as_account = account.bound_as();
  test::DirectoryApp app(std::make_unique<test::RunningApp>(), as_account, dc_->ldaps_url);
  // What the account sees of the OU: no gPLink.
  auto listed = app.get(app.base() + gpo_path(guid) + "/links");
  ASSERT_EQ(listed.status, 200);
  EXPECT_TRUE(row_of(listed.body, "gpo-unseen-" + sfx_).empty()) << listed.body;

  const std::string path = gpo_path(guid) + "/links";
  auto row = app.post_change(app.base() + path + "/remove", path, {{"ou_dn", ou}});
  expect_audit(row, "gpo.unlink", guid + " \xE2\x9C\x95 " + ou, "failure");
  EXPECT_EQ(row.detail, "Failed to unlink GPO: '" + ou + "' has no GPO links this account can read");
  EXPECT_EQ(gplink_of(ou), links);

  const std::string third_path = gpo_path(third) + "/links";
  row = app.post_change(app.base() + third_path + "/add", third_path, {{"ou_dn", ou}});
  expect_audit(row, "gpo.link", third + " \xE2\x86\x92 " + ou, "failure");
  EXPECT_EQ(row.detail, "Failed to link GPO: the links of '" + ou + "' cannot be read by this account");
  EXPECT_EQ(gplink_of(ou), links);
}

}  // namespace
}  // namespace dorvane::pages
