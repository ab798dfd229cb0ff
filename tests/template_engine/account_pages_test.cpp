// The groups, group members and computers pages rendered from the embedded templates with the
// contexts their handlers build: what each shows in its three states (rows, empty, failed), the
// action paths with their names percent-encoded, and hostile names kept as text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/page_templates.hpp"
#include "template_engine/template_registry.hpp"
#include "template_engine/template_set.hpp"

namespace dorvane {
namespace {

using test::count_of;
using tmpl::Json;
using tmpl::TemplateSet;

using test::kHostile;
using test::kHostileShown;
using test::kHostileInPath;

// Supplies the server context shared by the tests below; the rendering and matching helpers come
// from the base class.
class AccountPages : public test::PageTemplates {
 protected:
  // The id 7 is where "/servers/7" in the expected links comes from. The angle brackets in the
  // name make the title and breadcrumb checks test escaping too.
  static Json server() {
    return {{"id", 7}, {"name", "DC <One>"}, {"ldap_url", "ldaps://dc1"}, {"bind_dn", "CN=x"}, {"skip_tls", false}};
  }
};

// `type` and `label` are passed separately and nothing here ties them together, so a test must
// supply a matching pair itself. The name is placed in the DN as it stands, without DN escaping.
Json group_row(const std::string& name, const std::string& description, int64_t type, const std::string& label,
               int members) {
  return {{"dn", "CN=" + name + ",CN=Users,DC=x"}, {"name", name},          {"description", description},
          {"group_type", type},                    {"group_type_label", label}, {"member_count", members}};
}

// The tests vary the four parameters; the other fields are fixed to plain values so that the row
// has a full set of keys.
Json user_row(const std::string& username, const std::string& display, const std::string& email, bool enabled) {
  return {{"dn", "CN=" + username + ",DC=x"}, {"username", username}, {"first_name", ""}, {"last_name", ""},
          {"display_name", display},          {"email", email},       {"enabled", enabled}, {"locked", false},
          {"bad_pwd_count", 0}};
}

// The account name is the computer name plus "$", as Active Directory names machine accounts. The
// expected paths use the name without it: "WS1" gives /computers/WS1.
Json computer_row(const std::string& name, const std::string& host, const std::string& os, const std::string& version,
                  bool enabled) {
  return {{"dn", "CN=" + name + ",DC=x"}, {"name", name},        {"sam_account", name + "$"}, {"dns_hostname", host},
          {"os", os},                      {"os_version", version}, {"enabled", enabled}};
}

// --- groups.html -----------------------------------------------------------------------------

TEST_F(AccountPages, GroupsWithRows) {
  // The three rows cover different badges. The type -2147483646 is -2147483648 + 2, a security
  // group with global scope, and 8 is a distribution group with universal scope. The third,
  // -2147483648 + 5, matches none of the types offered in the add dialog. It is expected to get
  // bg-secondary although it is negative like the security types.
  Json ctx = {{"server", server()},
              {"groups", Json::array({group_row(kHostile, "<i>desc</i>", -2147483646, "Global Security", 3),
                                      group_row("Mail", "", 8, "Universal Distribution", 0),
                                      group_row("Odd", "", -2147483643, "Other", 1)})}};
  std::string out = render("groups.html", ctx);
  // The fragments include attribute order and spacing, so reordering attributes in the template
  // means changing them here. Row numbers start at 1: the first row opens #editModal1 and the
  // third #deleteModal3. The name in the dialog is an empty data-fill element, because one dialog
  // serves the three rows.
  expect_all(out, {
      "<title>Groups - DC &lt;One&gt; - Dorvane</title>",
      "<li class=\"breadcrumb-item\"><a href=\"/servers/7\">DC &lt;One&gt;</a></li>",
      "<li class=\"breadcrumb-item active\" aria-current=\"page\">Group Management</li>",
      "<i class=\"bi bi-people-fill\"></i> <span class=\"fw-medium\" data-cell=\"name\">" + kHostileShown + "</span>",
      "<small class=\"text-muted\" data-cell=\"description\">&lt;i&gt;desc&lt;&#x2F;i&gt;</small>",
      "<span class=\"badge bg-primary\">Global Security</span>",
      "<span class=\"badge bg-secondary\">Universal Distribution</span>",
      "<span class=\"badge bg-secondary\">Other</span>",
      "<a href=\"/servers/7/groups/" + kHostileInPath + "/members\" class=\"badge bg-info text-dark text-decoration-none\">3</a>",
      "<a href=\"/servers/7/groups/" + kHostileInPath + "/members\" class=\"btn btn-outline-primary bi bi-person-gear\" title=\"Manage members\"></a>",
      "title=\"Edit\" data-bs-toggle=\"modal\" data-bs-target=\"#editModal1\"",
      "title=\"Delete\" data-bs-toggle=\"modal\" data-bs-target=\"#deleteModal3\"",
      // Each row's route once, for the one dialog of each kind.
      "<tr data-path=\"/servers/7/groups/" + kHostileInPath + "\">",
      "<tr data-path=\"/servers/7/groups/Mail\">",
      "<form method=\"post\" data-route=\"edit\">",
      "<form method=\"post\" class=\"d-inline\" data-route=\"delete\">",
      "<div class=\"form-text\">Group name cannot be changed here.</div>",
      "Delete <strong data-fill=\"name\"></strong>? This cannot be undone.",
  });
  // Finding the escaped name is not enough, since another spot on the page could still print it
  // raw. These checks require the raw markup to be absent from the whole output.
  EXPECT_EQ(out.find("<b>x"), std::string::npos);
  EXPECT_EQ(out.find("<i>desc"), std::string::npos);
  // With rows present, neither the empty-state text nor the error box may appear.
  EXPECT_EQ(out.find("No groups found"), std::string::npos);
  EXPECT_EQ(out.find("alert-danger"), std::string::npos);
  // The search text stops before the row number, so it matches #editModal1, #editModal2 and
  // #editModal3: one button per row.
  EXPECT_EQ(count_of(out, "data-bs-target=\"#editModal"), 3u);
  EXPECT_EQ(count_of(out, "data-bs-target=\"#deleteModal"), 3u);
  // The disabled name field is not sent: it has no name attribute.
  auto field = out.substr(out.find("id=\"editName\"") - 60, 120);
  // The window starts 60 characters before the id and spans 120, so it covers the attributes
  // around it. If the id were gone, find would return npos and substr would throw, which fails the
  // test instead of letting it pass on nothing.
  EXPECT_EQ(field.find("name=\"name\""), std::string::npos) << field;
}

// Rendered with no groups, which shows that the dialog does not depend on there being rows.
TEST_F(AccountPages, GroupsAddDialog) {
  std::string out = render("groups.html", {{"server", server()}, {"groups", Json::array()}});
  // The select is matched as one string, so the order of the six options, the single preselected
  // one and the absence of extras are checked together. Each security value is its distribution
  // counterpart minus 2147483648: 2 becomes -2147483646, 4 becomes -2147483644 and 8 becomes
  // -2147483640.
  expect_all(out, {
      "<form method=\"post\" action=\"/servers/7/groups/new\">",
      "Group Name <span class=\"text-danger\">*</span>",
      "name=\"name\" placeholder=\"e.g. Domain Admins\" required>",
      "name=\"description\" placeholder=\"Optional description\">",
      "Group Type <span class=\"text-danger\">*</span>",
      "<select class=\"form-select\" id=\"newGroupType\" name=\"group_type\" required>\n"
      "              <option value=\"-2147483646\" selected>Global Security</option>\n"
      "              <option value=\"-2147483644\">Domain Local Security</option>\n"
      "              <option value=\"-2147483640\">Universal Security</option>\n"
      "              <option value=\"2\">Global Distribution</option>\n"
      "              <option value=\"4\">Domain Local Distribution</option>\n"
      "              <option value=\"8\">Universal Distribution</option>\n"
      "            </select>",
      ">Cancel</button>",
      ">Create Group</button>",
  });
}

// Both renders pass an empty list and differ just in the error key. This keeps a failed lookup
// from being shown as a domain without groups.
TEST_F(AccountPages, GroupsEmptyAndFailed) {
  // There is no error key in this context, so the template has to accept its absence.
  std::string empty = render("groups.html", {{"server", server()}, {"groups", Json::array()}});
  expect_all(empty, {"No groups found", "Click <strong>Add Group</strong> to create the first domain group."});
  EXPECT_EQ(empty.find("<table"), std::string::npos);

  std::string failed =
      render("groups.html", {{"server", server()}, {"groups", Json::array()}, {"error", "Connection failed: <refused>"}});
  // On failure the table keeps its header around an empty body. The blank, indented line in the
  // tbody is what the row loop leaves with zero rows, so whitespace changes in the template show
  // up here.
  expect_all(failed, {"<div class=\"alert alert-danger\" role=\"alert\"><i class=\"bi bi-exclamation-triangle\"></i> "
                      "Connection failed: &lt;refused&gt;</div>",
                      "<th>Name</th>", "<th>Description</th>", "<th>Type</th>", "<th>Members</th>",
                      "<th class=\"text-end\">Actions</th>", "<tbody>\n        \n      </tbody>"});
  EXPECT_EQ(failed.find("No groups found"), std::string::npos);
}

// --- group_members.html ----------------------------------------------------------------------

TEST_F(AccountPages, MembersWithRows) {
  // The hostile string is both the group name and a member's username, so it passes through the
  // title, the heading, the group part of the path and the member part. That second user also has
  // no display name or email and is disabled, while alice has each field filled.
  Json ctx = {{"server", server()},
              {"group_name", kHostile},
              {"members", Json::array({user_row("alice", "Alice <A>", "a@x", true), user_row(kHostile, "", "", false)})}};
  std::string out = render("group_members.html", ctx);
  // Common prefix of the add form's action and the row routes. For the hostile member the encoded
  // name therefore occurs twice in one path, once as the group and once as the user.
  const std::string members = "/servers/7/groups/" + kHostileInPath + "/members";
  expect_all(out, {
      "<title>" + kHostileShown + " Members - DC &lt;One&gt; - Dorvane</title>",
      "<li class=\"breadcrumb-item\"><a href=\"/servers/7/groups\">Groups</a></li>",
      "<li class=\"breadcrumb-item active\" aria-current=\"page\">" + kHostileShown + "</li>",
      "<h2 class=\"mb-0\"><i class=\"bi bi-people-fill\"></i> " + kHostileShown + "</h2>",
      "<div class=\"text-muted\">Group Members</div>",
      "<a href=\"/servers/7/groups\" class=\"btn btn-outline-secondary\"><i class=\"bi bi-arrow-left\"></i> Back to Groups</a>",
      "Add Member</div>",
      "<form method=\"post\" action=\"" + members + "/add\"",
      "<label class=\"form-label\" for=\"addUsername\">Username (sAMAccountName)</label>",
      "name=\"username\" placeholder=\"Enter username to add\" required>",
      "<i class=\"bi bi-plus-lg\"></i> Add</button>",
      "Current Members</span>\n    <span class=\"badge bg-secondary\">2</span>",
      "<tr data-path=\"" + members + "/alice\">",
      "<tr data-path=\"" + members + "/" + kHostileInPath + "\">",
      "<span class=\"fw-medium\" data-cell=\"name\">alice</span>",
      "<td>Alice &lt;A&gt;</td>",
      "<small class=\"text-muted\">a@x</small>",
      "<span class=\"badge bg-success\"><i class=\"bi bi-check-circle\"></i> Enabled</span>",
      "<span class=\"badge bg-danger\"><i class=\"bi bi-x-circle\"></i> Disabled</span>",
      "title=\"Remove from group\" data-bs-toggle=\"modal\" data-bs-target=\"#removeModal2\"",
      "Remove Member</h5>",
      "Remove <strong data-fill=\"name\"></strong> from <strong>" + kHostileShown + "</strong>?",
      "<form method=\"post\" class=\"d-inline\" data-route=\"remove\">",
      ">Remove</button>",
  });
  // Covers the group name and the username at once, as both hold the same hostile text.
  EXPECT_EQ(out.find("<b>x"), std::string::npos);
  EXPECT_EQ(out.find("No members in this group"), std::string::npos);
  // The closing quote makes this match the exact id. The row buttons have numbered targets such as
  // #removeModal2, yet the page holds a single dialog element.
  EXPECT_EQ(count_of(out, "id=\"removeModal\""), 1u);
}

// The member card tells the two states apart: it is missing for an empty group, but shown with a
// count of 0 when loading failed.
TEST_F(AccountPages, MembersEmptyAndFailed) {
  // The ampersand and spaces need a different encoding in each place: "Sales &amp; Co" as text and
  // "Sales%20%26%20Co" in the action path.
  std::string empty = render("group_members.html", {{"server", server()}, {"group_name", "Sales & Co"}, {"members", Json::array()}});
  expect_all(empty, {"No members in this group",
                     "Use the form above to add domain users to <strong>Sales &amp; Co</strong>.",
                     "action=\"/servers/7/groups/Sales%20%26%20Co/members/add\""});
  EXPECT_EQ(empty.find("Current Members"), std::string::npos);

  std::string failed = render("group_members.html", {{"server", server()},
                                                      {"group_name", "Sales"},
                                                      {"error", "Group 'Sales' not found"},
                                                      {"members", Json::array()}});
  // The apostrophes in the message are expected as &#x27;, so error text is escaped like other
  // values. The add form is still expected on the failed page.
  expect_all(failed, {"alert alert-danger", "Group &#x27;Sales&#x27; not found",
                      "Current Members</span>\n    <span class=\"badge bg-secondary\">0</span>", "<th>Username</th>",
                      "<th>Display Name</th>", "<th>Email</th>", "<th>Status</th>", "Add Member</div>"});
  EXPECT_EQ(failed.find("No members in this group"), std::string::npos);
}

// --- computers.html --------------------------------------------------------------------------

TEST_F(AccountPages, ComputersWithRows) {
  // WS1 is enabled with each column filled; the second computer is disabled with empty columns,
  // which brings out the placeholders.
  Json ctx = {{"server", server()},
              {"computers", Json::array({computer_row("WS1", "ws1.x", "Windows <11>", "10.0", true),
                                         computer_row(kHostile, "", "", "", false)})}};
  std::string out = render("computers.html", ctx);
  const std::string hostile = "/servers/7/computers/" + kHostileInPath;
  // Neighbouring cells are matched as one string, which ties the values to the same row. An empty
  // hostname leaves an empty cell, while an empty system or version shows a dash. The toggle
  // buttons send the wanted state and not the present one, so enabled WS1 carries value "false".
  expect_all(out, {
      "<title>Computers - DC &lt;One&gt; - Dorvane</title>",
      "<li class=\"breadcrumb-item active\" aria-current=\"page\">Computer Management</li>",
      "<i class=\"bi bi-pc-display\"></i> Computers</h2>",
      "Computers join the domain via the OS — add from here is not supported.",
      "<th>Name</th>", "<th>DNS Hostname</th>", "<th>Operating System</th>", "<th>Version</th>", "<th>Status</th>",
      "<tr data-path=\"/servers/7/computers/WS1\">", "<tr data-path=\"" + hostile + "\">",
      "<span class=\"fw-medium\" data-cell=\"name\">WS1</span></td>\n          <td><small>ws1.x</small></td>\n"
      "          <td>Windows &lt;11&gt;</td>\n          <td><small class=\"text-muted\">10.0</small></td>",
      "<span class=\"fw-medium\" data-cell=\"name\">" + kHostileShown + "</span></td>\n          <td><small></small></td>\n"
      "          <td>—</td>\n          <td><small class=\"text-muted\">—</small></td>",
      // Enabled: the pause button posts enable=false; disabled: the play button posts enable=true,
      // both through the page's one shared form.
      "<form id=\"rowAction\" method=\"post\">\n<div class=\"card\">",
      "<button type=\"submit\" formaction=\"/servers/7/computers/WS1/toggle\" name=\"enable\" value=\"false\" "
      "class=\"btn btn-outline-warning bi bi-pause-circle\" title=\"Disable computer account\"></button>",
      "<button type=\"submit\" formaction=\"" + hostile + "/toggle\" name=\"enable\" value=\"true\" "
      "class=\"btn btn-outline-success bi bi-play-circle\" title=\"Enable computer account\"></button>",
      "title=\"Remove from domain\" data-bs-toggle=\"modal\" data-bs-target=\"#deleteModal2\"",
      "Remove Computer</h5>",
      "<p>Remove <strong data-fill=\"name\"></strong> from the domain?</p>",
      "The machine account will be deleted. The computer itself is unaffected until it tries to authenticate again.",
      "<form method=\"post\" class=\"d-inline\" data-route=\"delete\">\n          <button type=\"submit\" class=\"btn btn-danger\">Remove</button>",
  });
  // One toggle button for each of the two rows; a further field named enable would raise the
  // count.
  EXPECT_EQ(count_of(out, "name=\"enable\""), 2u);
  EXPECT_EQ(out.find("<b>x"), std::string::npos);
  EXPECT_EQ(out.find("No computers found"), std::string::npos);
}

// Follows the same pattern as the groups page: a hint and no table when the list is empty, a table
// header with an empty body when loading failed.
TEST_F(AccountPages, ComputersEmptyAndFailed) {
  std::string empty = render("computers.html", {{"server", server()}, {"computers", Json::array()}});
  expect_all(empty, {"No computers found", "Computers appear here after joining the domain."});
  EXPECT_EQ(empty.find("<table"), std::string::npos);

  // The brackets in the message check that the error box escapes its text here as well.
  std::string failed = render("computers.html", {{"server", server()}, {"computers", Json::array()}, {"error", "LDAP <x>"}});
  expect_all(failed, {"alert alert-danger", "LDAP &lt;x&gt;", "<th>DNS Hostname</th>", "<tbody>\n        \n      </tbody>"});
  // The hint about joining computers would mislead when the list could not be loaded, so its
  // heading must be absent.
  EXPECT_EQ(failed.find("No computers found"), std::string::npos);
}

// A missing server must make rendering fail, because the page links are built from its id and
// would otherwise come out broken.
TEST_F(AccountPages, EveryPageNeedsItsServer) {
  for (std::string_view name : {"groups.html", "group_members.html", "computers.html"}) {
    // Calls the template set directly, since the test needs the result's status and not the page
    // text. The one context carries the three lists so that it can serve each page in the loop.
    auto out = templates_->render(name, {{"groups", Json::array()}, {"members", Json::array()}, {"computers", Json::array()}});
    EXPECT_FALSE(out.ok()) << name;
  }
}

}  // namespace
}  // namespace dorvane
