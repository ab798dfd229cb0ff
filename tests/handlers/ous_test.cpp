// The OU page and its changes through a running app: the requests each route sends and the
// audit row it writes (against a scripted LDAP server), a directory that cannot be reached,
// and against the test DC the tree with awkward names, an OU's life from creation to deletion,
// and accounts moved into an OU and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "directory/dn.hpp"
#include "support/directory_page_test.hpp"
#include "support/html.hpp"
#include "support/ldapmodify.hpp"
#include "support/loopback.hpp"
#include "support/testdc.hpp"

namespace dorvane::pages {
namespace {

using namespace dorvane::test::directory_pages;
using dorvane::test::html_escape;

// A directory that answers the root DSE like a forest root DC of kBase, lists the OUs of `ous`
// (DN → ou) in that order, finds the accounts of `accounts` (name → DN), reads every entry named
// "OU=..." as an organizational unit and accepts every change.
test::FakeScript directory_with(std::vector<std::pair<std::string, std::string>> ous,
                                std::map<std::string, std::string> accounts = {}) {
  // The lists are captured by copy because the script is used long after this call has returned.
  // The order of the branches matters: base reads are taken out first, so the last branch can
  // treat the remaining searches as account lookups.
  return dc_of(kBase, [ous, accounts](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest && req.scope == 0) {
      // A base read of any other DN returns no entry but still succeeds, which looks like an entry
      // that is not there. The prefix test is case-sensitive, so scripted DNs must be written with
      // a capital "OU=".
      if (req.dn.starts_with("OU=")) s.entry(req.id, req.dn, {{"objectClass", {"top", "organizationalUnit"}}});
    } else if (req.op == op::kSearchRequest && req.filter == ber_filter("(objectClass=organizationalUnit)")) {
      for (const auto& [dn, name] : ous) s.entry(req.id, dn, {{"ou", {name}}});
    } else if (req.op == op::kSearchRequest) {
      // The posted name reaches the filter escaped, so the comparison has to escape it too. The
      // entry carries no attributes, only its DN.
      for (const auto& [name, dn] : accounts)
        if (req.filter == ber_filter("(sAMAccountName=" + directory::escape_filter_value(name) + ")")) s.entry(req.id, dn, {});
    }
    // Ends each request with success, including the searches that have just sent entries. Adds,
    // renames and deletes come straight here, so any change that is sent is accepted.
    s.answer(req);
  });
}

// One row of the OU table as the page shows it.
struct ShownOu {
  std::string name;  // HTML-escaped, as in the page
  // Stays at -1 when the row has no indentation, so that case cannot be mistaken for the top
  // level, 0.
  int depth = -1;
  std::string dn;  // HTML-escaped
};

// Gives the text between the first `open` at or after `from` and the next `close`. It is empty
// when `open` is not found, which looks the same as empty content. When `close` is missing, the
// length becomes huge and the text runs to the end of the page.
std::string between(const std::string& text, const std::string& open, const std::string& close, size_t from = 0) {
  auto p = text.find(open, from);
  if (p == std::string::npos) return {};
  p += open.size();
  return text.substr(p, text.find(close, p) - p);
}

// Reads the table back in page order. The depth is the number in the row's left padding, so
// "padding-left: 2rem;" gives 2.
std::vector<ShownOu> shown_ous(const std::string& page) {
  std::vector<ShownOu> rows;
  for (const auto& tr : table_rows(page)) {
    ShownOu r;
    r.name = between(tr, "<span class=\"fw-medium\" data-cell=\"name\">", "</span>");
    std::string depth = between(tr, "padding-left: ", "rem;");
    if (!depth.empty()) r.depth = std::stoi(depth);
    r.dn = between(tr, "<code class=\"small\" data-cell=\"dn\">", "</code>");
    rows.push_back(std::move(r));
  }
  return rows;
}

// The option texts ("value|label") of the select named `name`, in page order.
std::vector<std::string> options_of(const std::string& page, const std::string& name) {
  std::vector<std::string> out;
  // The pattern includes the end of the tag, so "required" must be the select's last attribute.
  // When the select is not on the page the result is empty, just as for one without options.
  auto start = page.find("name=\"" + name + "\" required>");
  if (start == std::string::npos) return out;
  auto end = page.find("</select>", start);
  // The search stops at the select's closing tag. Without that bound, the options of the next
  // select would be counted as well.
  for (auto p = page.find("<option value=\"", start); p != std::string::npos && p < end;
       p = page.find("<option value=\"", p + 1)) {
    std::string value = between(page, "<option value=\"", "\">", p);
    // The first "\">" after the option's start closes its value, so the label begins right behind
    // it. An attribute placed after the value would break this.
    std::string label = between(page, "\">", "</option>", p);
    out.push_back(value + "|" + label);
  }
  return out;
}

// --- Through the app, against a scripted directory -------------------------------------------

TEST(OuRoutes, ThePageShowsTheTreeInOrderWithTheDomainRootFirst) {
  // The OUs arrive out of order on purpose: "East" comes before its parent "Sales", and one entry
  // has an empty name.
  FakeLdapServer server(directory_with({{"OU=East,OU=Sales," + kBase, "East"},
                                        {"OU=beta," + kBase, "beta"},
                                        {"OU=Sales," + kBase, "Sales"},
                                        {"OU=Nameless," + kBase, ""},
                                        {"OU=alpha," + kBase, "alpha"}}));
  FakeDirectoryApp f(server.url());
  auto page = f.app.get(f.app.base() + "/ous");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>OUs - test dc - Dorvane</title>"), std::string::npos);
  EXPECT_EQ(page.body.find("alert-danger"), std::string::npos);
  auto rows = shown_ous(page.body);
  std::vector<std::pair<std::string, int>> got;
  for (const auto& r : rows) got.emplace_back(r.name, r.depth);
  // Siblings are sorted without regard to case, as by bytes "Sales" would come first. "East"
  // follows its parent one level deeper. The entry with the empty name is left out, so five
  // entries give four rows.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"alpha", 0}, {"beta", 0}, {"Sales", 0}, {"East", 1}}));
  // Both selects offer the domain root and then the OUs in the order of the table. The labels
  // carry no indentation, and the nameless OU cannot be chosen either.
  const std::vector<std::string> choices = {"DC=example,DC=test|Domain Root (DC=example,DC=test)",
                                            "OU=alpha,DC=example,DC=test|alpha", "OU=beta,DC=example,DC=test|beta",
                                            "OU=Sales,DC=example,DC=test|Sales", "OU=East,OU=Sales,DC=example,DC=test|East"};
  EXPECT_EQ(options_of(page.body, "parent_dn"), choices);
  EXPECT_EQ(options_of(page.body, "target_ou_dn"), choices);
}

TEST(OuRoutes, AFailedSearchShowsTheResultTextAboveAnEmptyTable) {
  FakeLdapServer server(dc_of(kBase, [](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest) {
      // One entry is delivered before the search ends with code 4, so there is a partial result
      // that the page could show by mistake.
      s.entry(req.id, "OU=Partial," + kBase, {{"ou", {"Partial"}}});
      s.answer(req, 4, "", "limit");
    } else {
      s.answer(req);
    }
  }));
  FakeDirectoryApp f(server.url());
  auto page = f.app.get(f.app.base() + "/ous");
  // A failed search is reported inside the page and does not change the HTTP status.
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("LDAP operation result: rc=4 (sizeLimitExceeded), dn: &quot;&quot;, text: &quot;limit&quot;"),
            std::string::npos);
  EXPECT_NE(page.body.find("<th>Name</th>"), std::string::npos);
  EXPECT_TRUE(shown_ous(page.body).empty());
  // The entry that arrived before the error must be dropped, or a cut-off list would look like the
  // complete tree.
  EXPECT_EQ(page.body.find("Partial"), std::string::npos);
  // Not even the domain root is offered when the OUs could not be read.
  EXPECT_TRUE(options_of(page.body, "parent_dn").empty());
  EXPECT_TRUE(options_of(page.body, "target_ou_dn").empty());
}

TEST(OuRoutes, EachChangeSendsItsRequestAndAuditsItsTarget) {
  // The comma belongs to the name. A move that cut the DN at its first comma would take "CN=Doe\\"
  // as the RDN, so this account shows whether escapes are respected.
  const std::string jane = "CN=Doe\\, Jane,CN=Users," + kBase;
  FakeLdapServer server(directory_with({}, {{"jdoe", jane}}));
  FakeDirectoryApp f(server.url());
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string action, target;
  };
  const std::string ou = "OU=Sales," + kBase;
  // The audit target of a creation is the new DN, with the comma escaped as "A\\,B". That of a
  // rename ends in the new name just as it was typed, unescaped.
  const std::vector<Case> cases = {
      {"/ous/new", {{"name", "A,B"}, {"description", ""}, {"parent_dn", ou}}, "ou.create", "OU=A\\,B," + ou},
      {"/ous/rename", {{"ou_dn", ou}, {"new_name", "Sales, EMEA"}}, "ou.rename", ou + " → Sales, EMEA"},
      {"/ous/delete", {{"ou_dn", ou}}, "ou.delete", ou},
      {"/ous/move", {{"sam_account", "jdoe"}, {"target_ou_dn", ou}}, "ou.move_object", "jdoe → " + ou},
  };
  auto mark = f.app.audit_mark();
  for (const auto& c : cases) {
    auto r = f.app.post(f.app.base() + c.path, c.fields);
    EXPECT_EQ(r.status, 303) << c.path;
    EXPECT_EQ(r.header("location"), f.app.base() + "/ous") << c.path;
  }
  auto rows = f.app.audit_since(mark);
  // One row per post, in the order of the posts, which is what lets row i be compared with case i.
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    expect_audit(rows[i], cases[i].action, cases[i].target);
    EXPECT_EQ(rows[i].actor, "admin");
    EXPECT_EQ(rows[i].server_id, std::to_string(f.app.server_id()));
  }
  auto adds = of_kind(server.requests(), op::kAddRequest);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].dn, "OU=A\\,B," + ou);
  // The DN holds the escaped name and the ou attribute the plain one. The empty description adds
  // no attribute at all.
  EXPECT_EQ(adds[0].attributes, (ldap::AttrValues{{"objectClass", {"top", "organizationalUnit"}}, {"ou", {"A,B"}}}));
  auto renames = of_kind(server.requests(), op::kModifyDnRequest);
  // Renaming and moving both use the Modify DN operation, so the first of the two is the rename
  // and the second the move.
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames[0].dn, ou);
  EXPECT_EQ(renames[0].new_rdn, "OU=Sales\\, EMEA");
  // A rename leaves the parent alone, so no new superior is sent. The move does the opposite: it
  // repeats the old RDN unchanged and names the new parent.
  EXPECT_EQ(renames[0].new_superior, std::nullopt);
  EXPECT_EQ(renames[1].dn, jane);
  EXPECT_EQ(renames[1].new_rdn, "CN=Doe\\, Jane");
  EXPECT_EQ(renames[1].new_superior, ou);
  auto dels = of_kind(server.requests(), op::kDelRequest);
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(dels[0].dn, ou);
}

// A DN posted from outside the domain partition: the change is refused after the one read of the
// naming contexts, nothing else is sent, and the audit row keeps the usual action and target
// with the page's prefix and the reason. A failed read of the naming contexts fails the change.
TEST(OuRoutes, ADnOutsideTheDomainPartitionChangesNothing) {
  const std::string jane = "CN=Jane,CN=Users," + kBase;
  // These DNs all end in the domain's own base DN, so checking for that ending would let them
  // through. The naming contexts are needed to tell that they belong to other partitions.
  const std::string config = "CN=Configuration," + kBase;
  const std::string sites = "CN=Sites," + config;
  const std::string dns = "DC=DomainDnsZones," + kBase;
  // "\\69" is the hex escape for "i", so this is the same DN as the one in `sites`. A comparison
  // of the raw text would miss it.
  const std::string escaped = "CN=Sites,CN=Conf\\69guration," + kBase;
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string action, target, detail;
  };
  // The posted DN is quoted in the detail as it was written, with its escape. The prefix tells
  // which change failed.
  const std::vector<Case> cases = {
      {"/ous/new", {{"name", "N"}, {"description", ""}, {"parent_dn", config}}, "ou.create", "OU=N," + config,
       "Failed to create OU: '" + config + "' is not in the domain partition"},
      {"/ous/rename", {{"ou_dn", sites}, {"new_name", "S"}}, "ou.rename", sites + " → S",
       "Failed to rename OU: '" + sites + "' is not in the domain partition"},
      {"/ous/delete", {{"ou_dn", escaped}}, "ou.delete", escaped,
       "Failed to delete OU (must be empty): '" + escaped + "' is not in the domain partition"},
      {"/ous/delete", {{"ou_dn", dns}}, "ou.delete", dns,
       "Failed to delete OU (must be empty): '" + dns + "' is not in the domain partition"},
      {"/ous/move", {{"sam_account", "jdoe"}, {"target_ou_dn", sites}}, "ou.move_object", "jdoe → " + sites,
       "Failed to move object: '" + sites + "' is not in the domain partition"},
  };
  // The account exists and the script accepts every change, so the refusals in this test can only
  // come from the app's own check.
  FakeLdapServer server(directory_with({}, {{"jdoe", jane}}));
  FakeDirectoryApp f(server.url());
  auto mark = f.app.audit_mark();
  for (const auto& c : cases)
    EXPECT_EQ(f.app.post(f.app.base() + c.path, c.fields).header("location"), f.app.base() + "/ous") << c.path;
  auto rows = f.app.audit_since(mark);
  // A refused change is still audited once, and its browser is sent back to the OU page just like
  // after a success.
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    expect_audit(rows[i], cases[i].action, cases[i].target, "failure");
    EXPECT_EQ(rows[i].detail, cases[i].detail);
  }
  // Each change bound, read the base DN and the naming contexts, and sent nothing more.
  size_t reads = 0;
  for (const auto& req : server.requests()) {
    // An empty base DN is the root DSE. Any other search, such as the lookup of "jdoe" for the
    // move, fails this check, so the target has to be refused before the account is looked up.
    const bool bind_or_root_dse = req.op == op::kBindRequest || req.op == op::kUnbindRequest ||
                                  (req.op == op::kSearchRequest && req.dn.empty());
    EXPECT_TRUE(bind_or_root_dse) << int(req.op) << " " << req.dn;
    if (is_naming_contexts_read(req)) ++reads;
  }
  // Five changes mean five reads: the naming contexts are read afresh for each change and not more
  // than once.
  EXPECT_EQ(reads, cases.size());

  // The naming contexts cannot be read: the change fails with the read's text.
  FakeLdapServer refusing([](const FakeRequest& req, FakeLdapSession& s) {
    // Only this one read is refused. The remaining requests get the normal script, so the bind and
    // the base DN still work and the failure can be traced to the naming contexts.
    if (is_naming_contexts_read(req)) return s.answer(req, 50, "", "no access");
    directory_with({})(req, s);
  });
  FakeDirectoryApp g(refusing.url());
  mark = g.app.audit_mark();
  g.app.post(g.app.base() + "/ous/delete", {{"ou_dn", "OU=A," + kBase}});
  rows = g.app.audit_since(mark);
  ASSERT_EQ(rows.size(), 1u);
  expect_audit(rows[0], "ou.delete", "OU=A," + kBase, "failure");
  // The read's own text stands alone here, without the "Failed to delete OU" prefix of the cases
  // above.
  EXPECT_EQ(rows[0].detail, "LDAP operation result: rc=50 (insufficientAccessRights), dn: \"\", text: \"no access\"");
  // When the partition cannot be checked, the change must not be sent.
  EXPECT_TRUE(of_kind(refusing.requests(), op::kDelRequest).empty());
}

TEST(OuRoutes, FormsTheRouterRefusesAndUnknownServersReachNothing) {
  FakeLdapServer server(directory_with({}));
  FakeDirectoryApp f(server.url());
  auto mark = f.app.audit_mark();
  // In turn: no description, no new name, the same field twice, no account. A description may be
  // empty, as other tests post it, but the field itself has to be there.
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> refused = {
      {"/ous/new", {{"name", "N"}, {"parent_dn", kBase}}},
      {"/ous/rename", {{"ou_dn", "OU=A," + kBase}}},
      {"/ous/delete", {{"ou_dn", "OU=A," + kBase}, {"ou_dn", "OU=B," + kBase}}},
      {"/ous/move", {{"target_ou_dn", kBase}}},
  };
  for (const auto& [path, fields] : refused) EXPECT_EQ(f.app.post(f.app.base() + path, fields).status, 422) << path;

  const std::string other = "/servers/" + std::to_string(f.app.server_id() + 100);
  // These forms are complete, so it is the unknown server id that turns them away.
  for (auto r : {f.app.get(other + "/ous"),
                 f.app.post(other + "/ous/new", {{"name", "N"}, {"description", ""}, {"parent_dn", kBase}}),
                 f.app.post(other + "/ous/rename", {{"ou_dn", "OU=A," + kBase}, {"new_name", "B"}}),
                 f.app.post(other + "/ous/delete", {{"ou_dn", "OU=A," + kBase}}),
                 f.app.post(other + "/ous/move", {{"sam_account", "x"}, {"target_ou_dn", kBase}})}) {
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/");
  }
  EXPECT_TRUE(f.app.audit_since(mark).empty());
  // Both checks come before any connection: neither a refused form nor an unknown server may cost
  // the directory a bind.
  EXPECT_EQ(server.connections(), 0);
}

TEST(OuRoutes, AnUnreachableDirectoryShowsItsTextAndFailsEveryChange) {
  // No LDAP server is started on this loopback port, so connecting fails.
  FakeDirectoryApp f("ldap://127.0.0.1:" + std::to_string(dorvane::test::free_port()));
  auto page = f.app.get(f.app.base() + "/ous");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("alert alert-danger"), std::string::npos);
  EXPECT_NE(page.body.find("Connection failed: "), std::string::npos);
  // The table keeps its headings, so the page holds its usual shape around the error.
  EXPECT_NE(page.body.find("<th>Name</th>"), std::string::npos);
  EXPECT_NE(page.body.find("Distinguished Name</th>"), std::string::npos);
  EXPECT_TRUE(shown_ous(page.body).empty());
  // "None found" would be a wrong statement about a directory that could not be asked.
  EXPECT_EQ(page.body.find("No Organizational Units found"), std::string::npos);
  EXPECT_TRUE(options_of(page.body, "parent_dn").empty());
  EXPECT_TRUE(options_of(page.body, "target_ou_dn").empty());
  EXPECT_NE(page.body.find("test dc"), std::string::npos);

  auto mark = f.app.audit_mark();
  // The forms are complete, so they get past the router and fail only at the connection.
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> changes = {
      {"/ous/new", {{"name", "N"}, {"description", ""}, {"parent_dn", kBase}}},
      {"/ous/rename", {{"ou_dn", "OU=A," + kBase}, {"new_name", "B"}}},
      {"/ous/delete", {{"ou_dn", "OU=A," + kBase}}},
      {"/ous/move", {{"sam_account", "x"}, {"target_ou_dn", kBase}}},
  };
  for (const auto& [path, fields] : changes)
    EXPECT_EQ(f.app.post(f.app.base() + path, fields).header("location"), f.app.base() + "/ous") << path;
  auto rows = f.app.audit_since(mark);
  ASSERT_EQ(rows.size(), changes.size());
  for (const auto& row : rows) {
    EXPECT_EQ(row.result, "failure") << row.action;
    // The connection's text comes first for all four actions, without a prefix naming the change.
    EXPECT_EQ(row.detail.rfind("Connection failed: ", 0), 0u) << row.detail;
  }
}

// --- Against the test DC ---------------------------------------------------------------------

class OusOnTheTestDc : public AppOnTheTestDc {
 protected:
  void SetUp() override {
    AppOnTheTestDc::SetUp();
    // The base class may have skipped the test, and that only ends its own function.
    if (IsSkipped()) return;
    sfx_ = dorvane::test::unique_suffix();
  }
  // Accounts first (wherever they were moved), then every OU named with this test's suffix,
  // the shallowest first with all that lies below it.
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped SetUp too, and dc_ is then null.
    if (dc_ == nullptr) return;
    // Deleting by account name works wherever the account lies. Exit codes are ignored, since a
    // test may have stopped before creating them all.
    for (const auto& name : users_) dorvane::test::samba_tool(*dc_, {"user", "delete", name});
    for (const auto& name : computers_) dorvane::test::samba_tool(*dc_, {"computer", "delete", name});
    // The suffix is part of every OU name used here, renamed ones included, so this finds what a
    // test left behind at any depth. The attribute "1.1" is LDAP's way of asking for none, as only
    // the DNs are needed.
    auto left = dorvane::test::ldapsearch(*dc_, dc_->base_dn, "sub",
                                            "(&(objectClass=organizationalUnit)(ou=*" + sfx_ + "*))", {"1.1"});
    // An OU's DN ends in its parent's DN and is therefore longer, so sorting by length puts
    // parents first. Their children go with them, and the later attempts to delete those children
    // fail without harm.
    std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.dn.size() < b.dn.size(); });
    for (const auto& e : left) dorvane::test::samba_tool(*dc_, {"ou", "delete", e.dn, "--force-subtree-delete"});
  }

  std::string ous() const { return app_->base() + "/ous"; }

  // Gives the audit row that the change left and expects the redirect to lead back to the OU page.
  AuditRow post_one(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    return app_->post_change(app_->base() + path, "/ous", fields);
  }

  // Creates the OU through the page and gives its DN as the directory spells it.
  std::string create(const std::string& name, const std::string& parent, const std::string& description = "") {
    // The audit row is compared with the DN built from the name and the parent. The returned DN is
    // read back from the directory, because the server may escape the same name differently, and
    // later comparisons need its spelling.
    auto row = post_one("/ous/new", {{"name", name}, {"description", description}, {"parent_dn", parent}});
    expect_audit(row, "ou.create", "OU=" + directory::escape_rdn_value(name) + "," + parent);
    auto found = ou_named(name);
    EXPECT_EQ(found.size(), 1u) << name;
    // The check above does not stop the test, so an empty text is returned in place of reading a
    // first element that is not there.
    return found.empty() ? std::string() : found[0].dn;
  }

  // Searches the whole domain by the plain name, so an OU is found wherever it lies. The unique
  // suffix in the names is what keeps the result to one entry at most.
  std::vector<dorvane::test::LdifEntry> ou_named(const std::string& name) {
    return dorvane::test::ldapsearch(*dc_, dc_->base_dn, "sub",
                                       "(&(objectClass=organizationalUnit)(ou=" + directory::escape_filter_value(name) + "))",
                                       {"ou", "description"});
  }

  std::string dn_of_account(const std::string& sam) {
    auto e = dorvane::test::ldapsearch(*dc_, dc_->base_dn, "sub", "(sAMAccountName=" + directory::escape_filter_value(sam) + ")",
                                         {"cn"});
    // The text for a missing account cannot equal a DN, so a comparison fails and prints how many
    // entries were found.
    return e.size() == 1 ? e[0].dn : "(not found: " + std::to_string(e.size()) + ")";
  }

  void samba(std::vector<std::string> args) {
    auto [status, out] = dorvane::test::samba_tool(*dc_, std::move(args));
    // Ends only this helper; the calling test runs on with the failure recorded.
    ASSERT_EQ(status, 0) << out;
  }

  void ldapadd(const std::string& ldif) {
    auto [status, out] = dorvane::test::ldapmodify(*dc_, ldif, true);
    ASSERT_EQ(status, 0) << out;
  }

  std::string sfx_;
  // Filled before the accounts are created, so TearDown knows them even if the creation fails.
  // Computer names are kept without the "$".
  std::vector<std::string> users_, computers_;
};

TEST_F(OusOnTheTestDc, TheTreeInOrderAndDepthWithAwkwardNames) {
  const std::string top_name = "OuTop " + sfx_;
  // The description contains markup, to see that the page escapes it.
  const std::string top = create(top_name, dc_->base_dn, "Top <of> tree");
  const std::string mid_name = "Mid " + sfx_;
  const std::string mid = create(mid_name, top);
  const std::string leaf_name = "Leaf " + sfx_;
  create(leaf_name, mid);
  // The directory returns the escaped comma as "\," (a part of its own for the depth, so one
  // level deeper) and ";" as "\3B"; the leading "#" stays escaped, so it sorts first.
  const std::string odd_name = "Comma, Plus+Eq=Semi; " + sfx_;
  const std::string odd = create(odd_name, top);
  const std::string hash_name = "#Hash Ünïcödé " + sfx_;
  create(hash_name, top);
  // Confirms that the directory does spell the comma as "\\,", as the depth expected further down
  // rests on it.
  EXPECT_NE(odd.find("\\,"), std::string::npos) << odd;
  // The attribute must hold the plain name; the escapes belong only in the DN.
  EXPECT_EQ(ou_named(odd_name)[0].first("ou"), odd_name);
  EXPECT_EQ(ou_named(hash_name)[0].first("ou"), hash_name);
  EXPECT_EQ(ou_named(top_name)[0].first("description"), "Top <of> tree");

  auto page = app_->get(ous());
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("alert-danger"), std::string::npos);
  // The test DC has OUs of its own and perhaps others, so only names with this test's suffix are
  // compared.
  std::vector<std::pair<std::string, int>> ours;
  bool domain_controllers = false;
  for (const auto& r : shown_ous(page.body)) {
    if (r.name.find(sfx_) != std::string::npos) ours.emplace_back(r.name, r.depth);
    // "Domain Controllers" exists in every Active Directory domain, directly below the root. The
    // flag stays false both when it is missing and when its depth is wrong.
    if (r.name == "Domain Controllers") domain_controllers = r.depth == 0;
  }
  EXPECT_TRUE(domain_controllers);
  // The comma-named OU is a child of the top one, like "Mid", and would be at depth 1 by its
  // position. Its escaped comma adds a level, so it is shown at depth 2, after "Leaf".
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, int>>{{html_escape(top_name), 0},
                                                            {html_escape(hash_name), 1},
                                                            {html_escape(mid_name), 1},
                                                            {html_escape(leaf_name), 2},
                                                            {html_escape(odd_name), 2}}));
  EXPECT_NE(page.body.find("<small class=\"text-muted\">Top &lt;of&gt; tree</small>"), std::string::npos);
  for (const char* select : {"parent_dn", "target_ou_dn"}) {
    auto options = options_of(page.body, select);
    ASSERT_FALSE(options.empty()) << select;
    EXPECT_EQ(options[0], html_escape(dc_->base_dn) + "|Domain Root (" + html_escape(dc_->base_dn) + ")") << select;
    EXPECT_NE(std::find(options.begin(), options.end(), html_escape(odd) + "|" + html_escape(odd_name)), options.end());
    // Each table row is a choice, plus one for the domain root.
    EXPECT_EQ(options.size(), shown_ous(page.body).size() + 1);
  }
}

TEST_F(OusOnTheTestDc, CreateRenameAndDeleteAnOuWhichMustBeEmptyFirst) {
  const std::string name = "Life " + sfx_;
  const std::string parent = create(name, dc_->base_dn, "First");
  EXPECT_EQ(ou_named(name)[0].first("description"), "First");
  const std::string kid_name = "Kid " + sfx_;
  const std::string kid = create(kid_name, parent);
  // An empty description leaves the attribute off the entry; no empty value is stored.
  EXPECT_EQ(ou_named(kid_name)[0].attrs.count("description"), 0u);

  // The OU still has a child, so the directory answers with code 66. The app passes that on, and
  // the OU must survive.
  auto row = post_one("/ous/delete", {{"ou_dn", parent}});
  expect_audit(row, "ou.delete", parent, "failure");
  EXPECT_EQ(row.detail.rfind("Failed to delete OU (must be empty): LDAP operation result: rc=66 (notAllowedOnNonLeaf)", 0), 0u)
      << row.detail;
  EXPECT_EQ(ou_named(name).size(), 1u);

  // The new name has a comma, so the rename must escape it in the RDN while the audit target keeps
  // it plain.
  const std::string new_name = "Life, renamed " + sfx_;
  row = post_one("/ous/rename", {{"ou_dn", parent}, {"new_name", new_name}});
  expect_audit(row, "ou.rename", parent + " → " + new_name);
  // The ou attribute changes along with the RDN, so a search for the old name finds nothing.
  EXPECT_TRUE(ou_named(name).empty());
  auto renamed = ou_named(new_name);
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].first("description"), "First");
  auto kid_now = ou_named(kid_name);
  ASSERT_EQ(kid_now.size(), 1u);
  // The child was not touched, but its DN ends in its parent's and so changes with it. The DN
  // returned by create() for it is out of date from here on.
  EXPECT_EQ(kid_now[0].dn, "OU=" + kid_name + "," + renamed[0].dn);
  auto shown = shown_ous(app_->get(ous()).body);
  EXPECT_NE(std::find_if(shown.begin(), shown.end(), [&](const ShownOu& r) { return r.name == html_escape(new_name); }),
            shown.end());

  // The child has to go first, or the parent's delete would fail with code 66 again.
  for (const std::string& dn : {kid_now[0].dn, renamed[0].dn}) {
    row = post_one("/ous/delete", {{"ou_dn", dn}});
    expect_audit(row, "ou.delete", dn);
  }
  EXPECT_TRUE(ou_named(new_name).empty());
  EXPECT_TRUE(ou_named(kid_name).empty());

  // Below a parent that does not exist: the directory refuses, with the prefix.
  row = post_one("/ous/new", {{"name", "Orphan " + sfx_}, {"description", ""}, {"parent_dn", "OU=Nowhere " + sfx_ + "," + dc_->base_dn}});
  // The parent's DN lies within the domain partition, so the app's own check lets it pass and the
  // refusal comes from the directory. Its exact code is left open.
  EXPECT_EQ(row.result, "failure");
  EXPECT_EQ(row.detail.rfind("Failed to create OU: LDAP operation result: rc=", 0), 0u) << row.detail;
}

TEST_F(OusOnTheTestDc, MoveAUserAComputerAndACommaNamedUserIntoAnOuAndBack) {
  const std::string dest = create("Dest " + sfx_, dc_->base_dn);
  const std::string user = "ou-u-" + sfx_;
  const std::string computer = "OUPC" + sfx_;
  const std::string jane = "jdoe-" + sfx_;
  // Noted before anything is created, for TearDown.
  users_ = {user, jane};
  computers_ = {computer};
  samba({"user", "create", user, "--random-password"});
  samba({"computer", "create", computer});
  // Written as LDIF to get a common name with a comma that also differs from the account name. The
  // move has to find the entry by account name and take the RDN from its DN.
  ldapadd("dn: CN=Doe\\, Jane " + sfx_ + ",CN=Users," + dc_->base_dn + "\nobjectClass: user\nsAMAccountName: " + jane + "\n\n");

  struct Case {
    std::string account, rdn, home;
  };
  // `home` is where each account starts. For the computer the account name ends in "$" and the
  // common name does not.
  const std::vector<Case> cases = {
      {user, "CN=" + user, "CN=Users," + dc_->base_dn},
      {computer + "$", "CN=" + computer, "CN=Computers," + dc_->base_dn},
      {jane, "CN=Doe\\, Jane " + sfx_, "CN=Users," + dc_->base_dn},
  };
  for (const auto& c : cases) {
    // Pins down the starting place. If an account were somewhere else, the checks after the move
    // would prove nothing.
    ASSERT_EQ(dn_of_account(c.account), c.rdn + "," + c.home);
    auto row = post_one("/ous/move", {{"sam_account", c.account}, {"target_ou_dn", dest}});
    expect_audit(row, "ou.move_object", c.account + " → " + dest);
    EXPECT_EQ(dn_of_account(c.account), c.rdn + "," + dest);

    // The way back leads into a plain container, "CN=Users" or "CN=Computers", so the target of a
    // move need not be an OU.
    row = post_one("/ous/move", {{"sam_account", c.account}, {"target_ou_dn", c.home}});
    expect_audit(row, "ou.move_object", c.account + " → " + c.home);
    EXPECT_EQ(dn_of_account(c.account), c.rdn + "," + c.home);
  }

  // Names that match nothing, searched literally: no wildcard finds the user.
  for (const std::string& name : {"nosuch-" + sfx_, "ou-u-" + sfx_.substr(0, 3) + "*", "ou-u-(" + sfx_, computer}) {
    // With an unescaped "*" the second name would match the user, and a raw "(" would make the
    // filter invalid. The last is the computer without its "$", which is no account name. Each
    // must end as "not found".
    auto row = post_one("/ous/move", {{"sam_account", name}, {"target_ou_dn", dest}});
    expect_audit(row, "ou.move_object", name + " → " + dest, "failure");
    EXPECT_EQ(row.detail, "Object '" + name + "' not found");
  }
  // The wildcard attempt must not have moved the user.
  EXPECT_EQ(dn_of_account(user), "CN=" + user + ",CN=Users," + dc_->base_dn);
}

// The OU routes posted by hand with the DN of an entry that is not an OU: the delete reads the
// entry's classes and leaves it alone; the rename is refused by the directory itself (an OU=
// name is invalid for any other class). A DN that does not exist is named as such.
TEST_F(OusOnTheTestDc, ADeleteOrRenamePostedWithAnotherEntrysDnLeavesItAlone) {
  const std::string user = "ou-x-" + sfx_;
  users_ = {user};
  samba({"user", "create", user, "--random-password"});
  const std::string user_dn = "CN=" + user + ",CN=Users," + dc_->base_dn;
  const std::string users = "CN=Users," + dc_->base_dn;
  ASSERT_EQ(dn_of_account(user), user_dn);

  // A user and a container: both exist and lie in the domain partition, so only their object
  // classes can stop the delete.
  for (const std::string& dn : {user_dn, users}) {
    auto row = post_one("/ous/delete", {{"ou_dn", dn}});
    expect_audit(row, "ou.delete", dn, "failure");
    EXPECT_EQ(row.detail, "Failed to delete OU (must be empty): '" + dn + "' is not an organizational unit");
  }
  EXPECT_EQ(dn_of_account(user), user_dn);
  // A base search that returns one entry shows that the container is still there.
  EXPECT_EQ(dorvane::test::ldapsearch(*dc_, users, "base", "(objectClass=*)", {"1.1"}).size(), 1u);

  const std::string nowhere = "OU=Nowhere " + sfx_ + "," + dc_->base_dn;
  auto row = post_one("/ous/delete", {{"ou_dn", nowhere}});
  expect_audit(row, "ou.delete", nowhere, "failure");
  // An entry that cannot be found gets a text of its own, distinct from one of the wrong class.
  EXPECT_EQ(row.detail, "Failed to delete OU (must be empty): '" + nowhere + "' does not exist");

  row = post_one("/ous/rename", {{"ou_dn", user_dn}, {"new_name", "Renamed " + sfx_}});
  expect_audit(row, "ou.rename", user_dn + " → Renamed " + sfx_, "failure");
  // The code and its name come from the directory's answer, so the rename request really was sent,
  // unlike the deletes above.
  EXPECT_EQ(row.detail.rfind("Failed to rename OU: LDAP operation result: rc=53 (unwillingToPerform)", 0), 0u) << row.detail;
  EXPECT_EQ(dn_of_account(user), user_dn);
}

}  // namespace
}  // namespace dorvane::pages
