// The GPO list and GPO links pages rendered from the embedded templates with the contexts their
// handlers build: the badges by flags, the dialogs numbered from 1 in a second pass, the fixed
// notes, the empty and failed states, and hostile names kept as text.
#include <gtest/gtest.h>

#include <string>

#include "support/page_templates.hpp"

namespace dorvane {
namespace {

using test::count_of;
using tmpl::Json;

using test::kHostile;
using test::kHostileShown;

// Gives both pages the same server object, so the tests differ only in the list, link and error
// data they add to the context. The rendering itself comes from the base fixture.
class GpoPages : public test::PageTemplates {
 protected:
  // The id 7 is where `/servers/7` in the expected paths comes from. The angle brackets in the
  // name make each place that prints it an escaping check: the title and the breadcrumb must show
  // `DC &lt;One&gt;`.
  static Json server() {
    return {{"id", 7}, {"name", "DC <One>"}, {"ldap_url", "ldaps://dc1"}, {"bind_dn", "CN=x"}, {"skip_tls", false}};
  }
};

// Builds one entry of `gpos`. Flags and label are passed separately, so a test can pair values
// that don't belong together and see which of them the template follows. The version defaults to
// 0, so a row that sets its own can be recognised by its cell.
Json gpo_row(const std::string& guid, const std::string& name, int flags, const std::string& label, int version = 0) {
  // Paths use the GUID without its braces while the page shows it with them, so both forms go into
  // the row. The loops trim any run of braces from either end and leave inner characters alone:
  // `{AAAA-1}` becomes `AAAA-1`, and `plain` stays as it is. The `empty()` checks come first
  // because `front()` and `back()` may not be called on an empty string.
  std::string url = guid;
  while (!url.empty() && (url.front() == '{' || url.front() == '}')) url.erase(0, 1);
  while (!url.empty() && (url.back() == '{' || url.back() == '}')) url.pop_back();
  return {{"dn", "CN=" + guid + ",CN=Policies"}, {"guid", guid}, {"guid_url", url}, {"display_name", name},
          {"flags", flags},                      {"version", version}, {"file_sys_path", "\\\\d\\p"}, {"status_label", label}};
}

// Builds one entry of `links`. As in `gpo_row`, nothing checks that the status text fits the
// flags, which lets a test give a misleading pair.
Json link_row(const std::string& dn, const std::string& name, int flags, const std::string& status) {
  return {{"ou_dn", dn}, {"ou_name", name}, {"link_flags", flags}, {"link_status", status}};
}

// --- gpo.html --------------------------------------------------------------------------------

TEST_F(GpoPages, ListWithBadgesActionsAndDialogs) {
  // Flags 0 to 3 each appear once, out of order, and the last row has 7 with the label `Enabled`.
  // That row must get the warning badge while flags 0 with the same label gets the green one,
  // which shows that the colour follows the flags. Flags 3 prints `All Disabled` and not the label
  // passed in. `plain` covers a GUID without braces.
  Json ctx = {{"server", server()},
              {"gpos", Json::array({gpo_row("{AAAA-1}", kHostile, 0, "Enabled", 12),
                                    gpo_row("{BBBB-2}", "Computers off", 2, "Computer Config Disabled"),
                                    gpo_row("{CCCC-3}", "All off", 3, "All Settings Disabled"),
                                    gpo_row("{DDDD-4}", "Users off", 1, "User Config Disabled"),
                                    gpo_row("plain", "Odd", 7, "Enabled")})}};
  std::string out = render("gpo.html", ctx);
  // The hyphen is percent-encoded in paths, so `{AAAA-1}` is expected as `AAAA%2D1` there but as
  // `{AAAA-1}` in its cell.
  expect_all(out, {
      "<title>GPO - DC &lt;One&gt; - Dorvane</title>",
      "<li class=\"breadcrumb-item\"><a href=\"/servers/7\">DC &lt;One&gt;</a></li>",
      "<li class=\"breadcrumb-item active\" aria-current=\"page\">Group Policy Objects</li>",
      "Group Policy Objects</h2>",
      "data-bs-target=\"#createGpoModal\"",
      "GPO metadata (name, status, OU links) is managed here via LDAP.",
      "Editing policy settings requires access to SYSVOL on the domain controller.",
      "<span class=\"fw-medium\" data-cell=\"name\">" + kHostileShown + "</span>",
      "<tr data-path=\"/servers/7/gpo/AAAA%2D1\" data-flags=\"0\">", "<tr data-path=\"/servers/7/gpo/plain\" data-flags=\"7\">",
      "<small class=\"font-monospace\">{AAAA-1}</small>",
      "<small class=\"font-monospace\">plain</small>",
      "<td>12</td>",
      "<span class=\"badge bg-success\">Enabled</span>",
      "<span class=\"badge bg-warning text-dark\">Computer Config Disabled</span>",
      "<span class=\"badge bg-danger\">All Disabled</span>",
      "<span class=\"badge bg-warning text-dark\">User Config Disabled</span>",
      "<span class=\"badge bg-warning text-dark\">Enabled</span>",  // flags 7
      "<a href=\"/servers/7/gpo/AAAA%2D1/links\" class=\"btn btn-sm btn-outline-primary\" title=\"Manage OU links\">",
      "<a href=\"/servers/7/gpo/plain/links\"",
      "title=\"Edit\" data-bs-toggle=\"modal\" data-bs-target=\"#editModal1\"",
      "title=\"Delete\" data-bs-toggle=\"modal\" data-bs-target=\"#deleteModal5\"",
      "<form method=\"post\" data-route=\"edit\">",
      "<form method=\"post\" class=\"d-inline\" data-route=\"delete\">",
      "id=\"editName\" name=\"display_name\" data-fill=\"name\" required>",
      "<select class=\"form-select\" id=\"editFlags\" name=\"flags\" data-fill=\"flags\">\n"
      "<option value=\"0\">Enabled</option>\n<option value=\"1\">User Configuration Disabled</option>\n"
      "<option value=\"2\">Computer Configuration Disabled</option>\n<option value=\"3\">All Settings Disabled</option>",
      "<p>Delete <strong data-fill=\"name\"></strong>?</p>",
      "This removes the LDAP object only. SYSVOL files, if present, must be deleted manually.",
  });
  // Searches the whole page, so an unescaped copy in a place that the list above doesn't name
  // fails too.
  EXPECT_EQ(out.find("<b>x"), std::string::npos);
  EXPECT_EQ(out.find("No Group Policy Objects found"), std::string::npos);
  EXPECT_EQ(out.find("alert-danger"), std::string::npos);
  // One dialog of each kind, after the table; a row's choice is chosen from its data-flags when
  // the dialog opens (what each row posts: row_posts_test).
  EXPECT_EQ(count_of(out, "id=\"editModal\""), 1u);
  EXPECT_EQ(count_of(out, "id=\"deleteModal\""), 1u);
  // `find` gives `npos`, the largest value, for a missing dialog, and this comparison alone would
  // then pass. The count of 1 checked above rules that out.
  EXPECT_LT(out.find("</table>"), out.find("id=\"editModal\""));
  EXPECT_EQ(count_of(out, " selected>"), 0u);
}

TEST_F(GpoPages, ListEmptyFailedAndTheCreateDialog) {
  // No rows and no `error` key: this pair selects the empty state. The create dialog must still be
  // there, since this is where the first GPO gets made.
  std::string empty = render("gpo.html", {{"server", server()}, {"gpos", Json::array()}});
  expect_all(empty, {
      "No Group Policy Objects found",
      "GPO metadata (name, status, OU links) is managed here via LDAP.",
      "<form method=\"post\" action=\"/servers/7/gpo/new\">",
      "<input type=\"text\" class=\"form-control\" id=\"newGpoName\" name=\"display_name\" placeholder=\"e.g. Default Desktop Policy\" required>",
      ">Display Name</label>",
      "A GUID will be generated automatically. SYSVOL files are not created — link the GPO to an OU once ready.",
      ">Cancel</button>",
      ">Create GPO</button>",
  });
  // The needle has no closing bracket, so it matches a table tag with any attributes.
  EXPECT_EQ(empty.find("<table"), std::string::npos);

  // Only the `error` key differs from the render above. It must bring the alert and the table head
  // in place of the empty state, because a failed listing can't tell that there are no GPOs.
  std::string failed = render("gpo.html", {{"server", server()}, {"gpos", Json::array()}, {"error", "Connection <failed>"}});
  expect_all(failed, {
      "<div class=\"alert alert-danger\" role=\"alert\"><i class=\"bi bi-exclamation-triangle\"></i> Connection &lt;failed&gt;</div>",
      "GPO metadata (name, status, OU links) is managed here via LDAP.",
      "<th>Name</th>",
      "<th>GUID</th>",
      "<th>Status</th>",
      "<th>Version</th>",
  });
  EXPECT_EQ(failed.find("No Group Policy Objects found"), std::string::npos);
  // The needle stops before the closing quote, so it would match an edit button of any row number.
  EXPECT_EQ(failed.find("data-bs-target=\"#editModal"), std::string::npos);
}

// --- gpo_links.html --------------------------------------------------------------------------

TEST_F(GpoPages, LinksWithBadgesAndRemoveDialogs) {
  // The GUID holds a space and a slash to show its two forms: `ab%20cd%2Fef` stays a single path
  // segment, while the heading shows `ab cd&#x2F;ef`. Link flags 0 to 3 each have their own badge,
  // and 6 falls to the warning colour although its status says `Enabled`, so the colour again
  // comes from the flags. The second link and the second target carry the hostile name in both the
  // DN and the display name.
  Json ctx = {{"server", server()},
              {"guid", "ab cd/ef"},
              {"gpo_name", kHostile},
              {"links", Json::array({link_row("DC=corp,DC=lan", "corp", 0, "Enabled"),
                                     link_row("OU=" + kHostile + ",DC=corp", kHostile, 1, "Disabled"),
                                     link_row("OU=E,DC=corp", "E", 2, "Enforced"),
                                     link_row("OU=B,DC=corp", "B", 3, "Disabled + Enforced"),
                                     link_row("OU=S,DC=corp", "S", 6, "Enabled")})},
              {"ous", Json::array({{{"dn", "DC=corp,DC=lan"}, {"name", "Domain Root (corp.lan)"}},
                                   {{"dn", "OU=" + kHostile + ",DC=corp"}, {"name", kHostile}}})}};
  std::string out = render("gpo_links.html", ctx);
  expect_all(out, {
      "<title>GPO Links - " + kHostileShown + " - Dorvane</title>",
      "<li class=\"breadcrumb-item\"><a href=\"/servers/7\">DC &lt;One&gt;</a></li>",
      "<li class=\"breadcrumb-item\"><a href=\"/servers/7/gpo\">GPO</a></li>",
      "<li class=\"breadcrumb-item active\" aria-current=\"page\">" + kHostileShown + "</li>",
      "<h2 class=\"mb-0\"><i class=\"bi bi-link-45deg\"></i> " + kHostileShown + "</h2>",
      "<small class=\"text-muted font-monospace\">ab cd&#x2F;ef</small>",
      "data-bs-target=\"#addLinkModal\"",
      "<th>OU / Container</th>",
      "<th>Distinguished Name</th>",
      "<th>Link Status</th>",
      "<th class=\"text-end\">Actions</th>",
      "<tbody data-path=\"/servers/7/gpo/ab%20cd%2Fef/links\">",
      "<span class=\"fw-medium\" data-cell=\"name\">corp</span>",
      "<small class=\"text-muted font-monospace\" data-cell=\"dn\">DC=corp,DC=lan</small>",
      "<small class=\"text-muted font-monospace\" data-cell=\"dn\">OU=" + kHostileShown + ",DC=corp</small>",
      "<span class=\"badge bg-success\">Enabled</span>",
      "<span class=\"badge bg-secondary\">Disabled</span>",
      "<span class=\"badge bg-primary\">Enforced</span>",
      "<span class=\"badge bg-warning text-dark\">Disabled + Enforced</span>",
      "<span class=\"badge bg-warning text-dark\">Enabled</span>",
      "title=\"Remove link\" data-bs-toggle=\"modal\" data-bs-target=\"#unlinkModal1\"",
      "data-bs-target=\"#unlinkModal5\"",
      "<form method=\"post\" data-route=\"remove\">\n<input type=\"hidden\" name=\"ou_dn\" data-fill=\"dn\">",
      "<p>Remove link from <strong data-fill=\"name\"></strong>?</p>",
      "<small class=\"font-monospace text-break\" data-fill=\"dn\"></small>",
      "<form method=\"post\" action=\"/servers/7/gpo/ab%20cd%2Fef/links/add\">",
      "Target OU / Container <span class=\"text-danger\">*</span>",
      "<select class=\"form-select\" id=\"linkTarget\" name=\"ou_dn\" required>",
      "<option value=\"DC=corp,DC=lan\">Domain Root (corp.lan)</option>",
      "<option value=\"OU=" + kHostileShown + ",DC=corp\">" + kHostileShown + "</option>",
      "The GPO will be linked as Enabled. You can manage enforcement via GPMC.",
      ">Link GPO</button>",
  });
  EXPECT_EQ(out.find("<b>x"), std::string::npos);
  EXPECT_EQ(out.find("This GPO is not linked to any OU"), std::string::npos);
  EXPECT_EQ(out.find("alert-danger"), std::string::npos);
  // Five links share this one dialog, so the DN to remove has to come from the row whose button
  // was pressed.
  EXPECT_EQ(count_of(out, "id=\"unlinkModal\""), 1u);
  EXPECT_EQ(count_of(out, " selected"), 0u);  // the browser picks the first target, the domain root
  // As with the GPO list, the count above makes sure the dialog exists before its position is
  // compared.
  EXPECT_LT(out.find("</table>"), out.find("id=\"unlinkModal\""));
}

TEST_F(GpoPages, LinksEmptyAndFailed) {
  // Not const, because the second half of the test turns this same context into the failed case.
  // One target is given although there are no links, so the link dialog must offer it beside the
  // empty state.
  Json ctx = {{"server", server()}, {"guid", "G"}, {"gpo_name", "Desk"}, {"links", Json::array()},
              {"ous", Json::array({{{"dn", "DC=x"}, {"name", "Domain Root (x)"}}})}};
  std::string empty = render("gpo_links.html", ctx);
  expect_all(empty, {"This GPO is not linked to any OU", "<strong>Link to OU</strong>", "to apply this policy to a container.",
                     "<option value=\"DC=x\">Domain Root (x)</option>"});
  EXPECT_EQ(empty.find("<table"), std::string::npos);

  // The message contains none of the characters that get escaped, so it is expected unchanged in
  // the alert.
  ctx["error"] = "LDAP operation result: rc=4 (sizeLimitExceeded)";
  // Clears the target left from the first render; with it still there, the check for no `<option`
  // below would fail.
  ctx["ous"] = Json::array();
  std::string failed = render("gpo_links.html", ctx);
  expect_all(failed, {"<div class=\"alert alert-danger\" role=\"alert\"><i class=\"bi bi-exclamation-triangle\"></i> LDAP operation result: rc=4 (sizeLimitExceeded)</div>",
                      "<th>OU / Container</th>"});
  // `links` is still empty here, so the error alone has to suppress the empty state.
  EXPECT_EQ(failed.find("This GPO is not linked to any OU"), std::string::npos);
  EXPECT_EQ(failed.find("<option"), std::string::npos);  // nothing to submit
}

}  // namespace
}  // namespace dorvane
