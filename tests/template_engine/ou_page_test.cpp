// The OU page rendered from the embedded template with the contexts its handler builds: the
// tree with its indentation and per-row dialogs, the create and move dialogs with their
// selects, the empty state against the failed page, and hostile names and DNs kept as text.
#include <gtest/gtest.h>

#include <string>

#include "support/page_templates.hpp"

namespace dorvane {
namespace {

using test::count_of;
using tmpl::Json;

// Holds the characters HTML gives a meaning to, plus a slash, which the engine escapes as well. It
// is used both as a name and inside a DN, so it reaches element text and attribute values.
const std::string kHostile = "<b>x</b> & \"q\" 'a/b'";
// The escaped form of kHostile, written out by hand; the two have to be changed together.
const std::string kHostileShown = "&lt;b&gt;x&lt;&#x2F;b&gt; &amp; &quot;q&quot; &#x27;a&#x2F;b&#x27;";

// Renders the OU page from a context alone. The tests differ mainly in ou_nodes, which feeds the
// table, and ous_flat, which feeds both selects.
class OuPage : public test::PageTemplates {
 protected:
  static std::string render(const Json& ctx) { return PageTemplates::render("ous.html", ctx); }
  static Json server() {
    return {{"id", 7}, {"name", "DC <One>"}, {"ldap_url", "ldaps://dc1"}, {"bind_dn", "CN=x"}, {"skip_tls", false}};
  }
  // The <option>s of the select named `name`.
  static std::string select_of(const std::string& out, const std::string& name) {
    // The search relies on required being the select's last attribute, right after its name. The
    // result runs from the name attribute up to the closing tag, so it holds one select's options
    // and not the other's.
    auto start = out.find("name=\"" + name + "\" required>");
    // Without this check substr would throw on npos. The empty string makes the callers'
    // expectations fail with a readable message instead.
    if (start == std::string::npos) return {};
    return out.substr(start, out.find("</select>", start) - start);
  }
};

// Also part of the root's label and of the expected option texts, which spell it out; changing it
// means changing those strings too.
const std::string kBase = "DC=corp,DC=lan";

// Depth is the indentation level, counted from 0 for an OU directly under the domain. The page
// turns it into padding: depth 2 gives 2rem.
Json ou_row(const std::string& dn, const std::string& name, const std::string& description, int depth) {
  return {{"dn", dn}, {"name", name}, {"description", description}, {"depth", depth}};
}

Json choice(const std::string& dn, const std::string& name) { return {{"dn", dn}, {"name", name}}; }

// The domain root is an ordinary entry of ous_flat that the context supplies; the page does not
// add it by itself.
Json root_choice() { return choice(kBase, "Domain Root (" + kBase + ")"); }

TEST_F(OuPage, TreeRowsWithTheirDialogs) {
  // The hostile text sits in the middle of a DN, so the DN cell, the option values and the names
  // are all tested with it.
  const std::string hostile_dn = "OU=" + kHostile + ",OU=Sales," + kBase;
  // Only the hostile part changes: the commas and equals signs of a DN are not escaped.
  const std::string hostile_dn_shown = "OU=" + kHostileShown + ",OU=Sales," + kBase;
  // ous_flat has one entry more than ou_nodes, the domain root. The parents x and y of Deep are
  // not listed, so its indentation can only come from the depth given here.
  Json ctx = {{"server", server()},
              {"base_dn", kBase},
              {"ou_nodes", Json::array({ou_row("OU=Sales," + kBase, "Sales", "<i>team</i>", 0),
                                        ou_row(hostile_dn, kHostile, "", 1), ou_row("OU=Deep,OU=x,OU=y," + kBase, "Deep", "", 2)})},
              {"ous_flat", Json::array({root_choice(), choice("OU=Sales," + kBase, "Sales"), choice(hostile_dn, kHostile),
                                        choice("OU=Deep,OU=x,OU=y," + kBase, "Deep")})}};
  std::string out = render(ctx);
  // Strings with a line break in them also pin what follows on the next line and its indentation.
  // The row buttons number their targets from 1, so the first row asks for renameModal1 and the
  // third for deleteModal3.
  expect_all(out, {
      "<title>OUs - DC &lt;One&gt; - Dorvane</title>",
      "<li class=\"breadcrumb-item\"><a href=\"/\"><i class=\"bi bi-house-door\"></i> Dashboard</a></li>",
      "<li class=\"breadcrumb-item\"><a href=\"/servers/7\">DC &lt;One&gt;</a></li>",
      "<li class=\"breadcrumb-item active\" aria-current=\"page\">Organizational Units</li>",
      "<h2 class=\"mb-0\"><i class=\"bi bi-folder2-open\"></i> Organizational Units</h2>",
      "data-bs-target=\"#moveObjectModal\">\n      <i class=\"bi bi-arrow-left-right\"></i> Move Object",
      "data-bs-target=\"#addOuModal\">\n      <i class=\"bi bi-folder-plus\"></i> New OU",
      "<th>Name</th>", "<th>Description</th>", "<th class=\"d-none d-md-table-cell\">Distinguished Name</th>",
      "<th class=\"text-end\">Actions</th>",
      // Rows, indented by depth.
      "<tbody data-path=\"/servers/7/ous\">",
      "<div style=\"padding-left: 0rem;\"><i class=\"bi bi-folder-fill text-warning\"></i> <span class=\"fw-medium\" data-cell=\"name\">Sales</span></div>",
      "<div style=\"padding-left: 1rem;\"><i class=\"bi bi-folder-fill text-warning\"></i> <span class=\"fw-medium\" data-cell=\"name\">" + kHostileShown + "</span></div>",
      "<div style=\"padding-left: 2rem;\">",
      "<small class=\"text-muted\">&lt;i&gt;team&lt;&#x2F;i&gt;</small>",
      "<code class=\"small\" data-cell=\"dn\">" + hostile_dn_shown + "</code>",
      "title=\"Rename\" data-bs-toggle=\"modal\" data-bs-target=\"#renameModal1\"",
      "title=\"Delete\" data-bs-toggle=\"modal\" data-bs-target=\"#deleteModal3\"",
      // One dialog of each kind, filled from the row whose button opens it.
      "<template data-dialog=\"renameModal\">\n<div class=\"modal fade\" id=\"renameModal\"",
      "<form method=\"post\" data-route=\"rename\">\n<input type=\"hidden\" name=\"ou_dn\" data-fill=\"dn\">",
      "Rename OU</h5>",
      "New Name <span class=\"text-danger\">*</span>",
      "id=\"renameName\" name=\"new_name\" data-fill=\"name\" required>",
      ">Rename</button>",
      "Delete OU</h5>",
      "<p>Delete <strong data-fill=\"name\"></strong>?</p>",
      "The OU must be empty (no child OUs or objects) before it can be deleted.",
      "<form method=\"post\" class=\"d-inline\" data-route=\"delete\">\n<input type=\"hidden\" name=\"ou_dn\" data-fill=\"dn\">",
  });
  // The escaped forms were found above; these searches make sure that no raw copy is left
  // elsewhere on the page.
  EXPECT_EQ(out.find("<b>x"), std::string::npos);
  EXPECT_EQ(out.find("<i>team"), std::string::npos);
  EXPECT_EQ(out.find("No Organizational Units found"), std::string::npos);
  EXPECT_EQ(out.find("alert-danger"), std::string::npos);
  // The closing quote matters: it restricts the match to the one shared dialog and would not
  // accept a numbered id such as renameModal1.
  EXPECT_EQ(count_of(out, "id=\"renameModal\""), 1u);
  EXPECT_EQ(count_of(out, "id=\"deleteModal\""), 1u);
  // One hidden field in the rename form and one in the delete form, however many rows there are.
  EXPECT_EQ(count_of(out, "name=\"ou_dn\""), 2u);
  // Here the closing quote is left out on purpose of the count, so that renameModal1, renameModal2
  // and renameModal3 all match, one for each row.
  EXPECT_EQ(count_of(out, "data-bs-target=\"#renameModal"), 3u);
  EXPECT_LT(out.find(">Sales</span>"), out.find(">" + kHostileShown + "</span>"));
  // Both selects: the domain root first, then the OUs by name alone, nothing preselected.
  for (const char* name : {"parent_dn", "target_ou_dn"}) {
    // Four options are the domain root and the three OUs.
    std::string options = select_of(out, name);
    EXPECT_EQ(count_of(options, "<option "), 4u) << name;
    EXPECT_NE(options.find("<option value=\"DC=corp,DC=lan\">Domain Root (DC=corp,DC=lan)</option>"), std::string::npos);
    // The value carries the full DN, while the visible text is the name without its path.
    EXPECT_NE(options.find("<option value=\"" + hostile_dn_shown + "\">" + kHostileShown + "</option>"), std::string::npos);
    EXPECT_LT(options.find("Domain Root"), options.find(">Sales<"));
    // With nothing preselected in the markup, the first option, the domain root, is what a browser
    // shows at first.
    EXPECT_EQ(options.find("selected"), std::string::npos);
  }
  // No script of the page's own: only the layout's, the Bootstrap bundle and the one that opens
  // a row's dialog.
  EXPECT_EQ(count_of(out, "<script"), 2u);
}

TEST_F(OuPage, CreateAndMoveDialogs) {
  // The dialogs must be on the page even when there is no OU, since the first one has to be
  // created from here.
  std::string out = render({{"server", server()}, {"base_dn", kBase}, {"ou_nodes", Json::array()}, {"ous_flat", Json::array({root_choice()})}});
  expect_all(out, {
      "<div class=\"modal fade\" id=\"addOuModal\"",
      "<form method=\"post\" action=\"/servers/7/ous/new\">",
      "New Organizational Unit</h5>",
      "Name <span class=\"text-danger\">*</span>",
      "name=\"name\" placeholder=\"e.g. Marketing\" required>",
      "Description</label>",
      "name=\"description\" placeholder=\"Optional description\">",
      "Parent <span class=\"text-danger\">*</span>",
      ">Create</button>",
      "<div class=\"modal fade\" id=\"moveObjectModal\"",
      "<form method=\"post\" action=\"/servers/7/ous/move\">",
      "Move Object to OU</h5>",
      "Account Name <span class=\"text-danger\">*</span>",
      "class=\"form-control font-monospace\" id=\"moveAccount\" name=\"sam_account\" "
      "placeholder=\"sAMAccountName of user, group or computer\"",
      "with its trailing \"$\" (for example PC01$).</div>",
      "Destination OU <span class=\"text-danger\">*</span>",
      ">Move</button>",
  });
  // The shared row dialogs are part of the page even without rows, hence four buttons and not two.
  EXPECT_EQ(count_of(out, ">Cancel</button>"), 4u);  // these two and the rows' rename and delete dialogs
}

// Both contexts have an empty ou_nodes; the error key is what tells an empty directory from one
// that could not be read.
TEST_F(OuPage, EmptyStateAgainstAFailure) {
  // No OUs: the empty state, no table, the domain root alone in both selects.
  std::string empty =
      render({{"server", server()}, {"base_dn", kBase}, {"ou_nodes", Json::array()}, {"ous_flat", Json::array({root_choice()})}});
  expect_all(empty, {"No Organizational Units found"});
  EXPECT_EQ(empty.find("<table"), std::string::npos);
  EXPECT_EQ(empty.find("alert-danger"), std::string::npos);
  for (const char* name : {"parent_dn", "target_ou_dn"}) {
    // The root alone must still be offered, or the first OU would have no parent to choose.
    std::string options = select_of(empty, name);
    EXPECT_EQ(count_of(options, "<option "), 1u) << name;
    EXPECT_NE(options.find("Domain Root (DC=corp,DC=lan)"), std::string::npos) << name;
  }

  // A failure: the alert, the table header without rows, selects without options.
  std::string failed = render({{"server", server()},
                               {"ou_nodes", Json::array()},
                               {"ous_flat", Json::array()},
                               {"error", "Connection failed: <refused>"}});
  // The first two literals are joined into one string, so the message must directly follow the
  // icon inside the alert.
  expect_all(failed, {"<div class=\"alert alert-danger\" role=\"alert\"><i class=\"bi bi-exclamation-triangle\"></i> "
                      "Connection failed: &lt;refused&gt;</div>",
                      "<th>Name</th>", "<th class=\"text-end\">Actions</th>"});
  // After a failure the page must not claim that there are no OUs, because the list was never
  // obtained.
  EXPECT_EQ(failed.find("No Organizational Units found"), std::string::npos);
  EXPECT_EQ(failed.find("<td>"), std::string::npos);
  // ous_flat is empty here, without even the root, so this count covers the whole page and not one
  // select.
  EXPECT_EQ(count_of(failed, "<option"), 0u);
  EXPECT_EQ(count_of(failed, "data-bs-target=\"#renameModal"), 0u);
}

}  // namespace
}  // namespace dorvane
