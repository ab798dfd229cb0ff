// The dialogs of a list's rows: on every list page one dialog of each kind waits in a
// <template data-dialog> and each row holds its route once (data-path, on the row or on the
// element around the rows) and marks the cells its dialogs read (data-cell), with the values no
// cell shows as the row's own data- values; the layout's script fills the dialog from the row.
// Nothing of them is in the live page, and no row holds a form: the rows' one-button actions post
// through one shared form, each button naming its route or filling the form from its row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "support/page_templates.hpp"
#include "template_engine/template_registry.hpp"

namespace dorvane {
namespace {

using test::count_of;
using tmpl::Json;

using test::kHostile;
using test::kHostileShown;
using test::kHostileInPath;

Json server() { return {{"id", 7}, {"name", "DC <One>"}, {"ldap_url", "ldaps://dc1"}, {"bind_dn", "CN=x"}, {"skip_tls", false}}; }

Json user(const std::string& name, const std::string& first, const std::string& last, const std::string& email,
          bool enabled, bool locked) {
  return {{"dn", "CN=" + name + ",DC=x"}, {"username", name},   {"first_name", first},   {"last_name", last},
          {"display_name", first + " " + last}, {"email", email}, {"enabled", enabled}, {"locked", locked},
          {"bad_pwd_count", locked ? 5 : 0}};
}

Json users_page() {
  return {{"server", server()},
          {"users", Json::array({user("ada", "Ada", "Lovelace", "ada@example.test", true, false),
                                 user(kHostile, "<i>F</i>", "L&L", "x\"@example.test", false, true)})}};
}

// The page with every <template> element cut out: what the browser holds live on load.
std::string live_part(std::string page) {
  for (auto at = page.find("<template"); at != std::string::npos; at = page.find("<template", at)) {
    auto end = page.find("</template>", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a <template> without its end";
      break;
    }
    page.erase(at, end + std::string("</template>").size() - at);
  }
  return page;
}

using RowDialogs = test::PageTemplates;

TEST_F(RowDialogs, TheUsersRowsHoldTheirValuesOnceForTheOneDialogOfEachKind) {
  std::string out = render("users.html", users_page());
  expect_all(out, {
      // Row 1: the route once, the names no cell shows, the cells the dialogs read.
      "<tr data-path=\"/servers/7/users/ada\" data-first-name=\"Ada\" data-last-name=\"Lovelace\">",
      "<span class=\"fw-medium\" data-cell=\"name\">ada</span>",
      "<small class=\"text-muted\" data-cell=\"email\">ada@example.test</small>",
      "class=\"btn btn-outline-primary bi bi-key\" title=\"Reset password\" data-bs-toggle=\"modal\" data-bs-target=\"#resetModal1\"></button>",
      "class=\"btn btn-outline-secondary bi bi-pencil\" title=\"Edit\" data-bs-toggle=\"modal\" data-bs-target=\"#editModal1\"></button>",
      "class=\"btn btn-outline-danger bi bi-trash\" title=\"Delete\" data-bs-toggle=\"modal\" data-bs-target=\"#deleteModal1\"></button>",
      // Row 2: a hostile name escaped in the cells and attributes, percent-encoded in the routes.
      "<tr data-path=\"/servers/7/users/" + kHostileInPath +
          "\" data-first-name=\"&lt;i&gt;F&lt;&#x2F;i&gt;\" data-last-name=\"L&amp;L\">",
      "<span class=\"fw-medium\" data-cell=\"name\">" + kHostileShown + "</span>",
      "<small class=\"text-muted\" data-cell=\"email\">x&quot;@example.test</small>",
      // The one-button actions: the shared form, each button with its route and its field.
      "<form id=\"rowAction\" method=\"post\">\n<div class=\"card\">",
      "<button type=\"submit\" formaction=\"/servers/7/users/ada/toggle\" name=\"enable\" value=\"false\" "
      "class=\"btn btn-outline-warning bi bi-pause-circle\" title=\"Disable account\"></button>",
      "<button type=\"submit\" formaction=\"/servers/7/users/" + kHostileInPath +
          "/toggle\" name=\"enable\" value=\"true\" class=\"btn btn-outline-success bi bi-play-circle\" title=\"Enable account\">"
          "</button>",
      "<button type=\"submit\" formaction=\"/servers/7/users/" + kHostileInPath +
          "/unlock\" class=\"btn btn-outline-warning bi bi-unlock\" title=\"Unlock account\"></button>",
      // The dialogs, once each: the rows' markup with the row's values (and the ids' row number) left out.
      "<template data-dialog=\"editModal\">\n<div class=\"modal fade\" id=\"editModal\" tabindex=\"-1\" "
      "aria-labelledby=\"editTitle\" aria-hidden=\"true\">",
      "<form method=\"post\" data-route=\"edit\">",
      "<h5 class=\"modal-title text-break\" id=\"editTitle\"><i class=\"bi bi-pencil\"></i> Edit — <span data-fill=\"name\"></span></h5>",
      "<label class=\"form-label\" for=\"editFirst\">First Name</label>",
      "<input type=\"text\" class=\"form-control\" id=\"editFirst\" name=\"first_name\" data-fill=\"first-name\">",
      "<input type=\"text\" class=\"form-control\" id=\"editLast\" name=\"last_name\" data-fill=\"last-name\">",
      // No browser check that would refuse to save an address as the directory holds it.
      "<input type=\"text\" inputmode=\"email\" class=\"form-control\" id=\"editEmail\" name=\"email\" data-fill=\"email\">",
      // The values as stored, sent beside the visible ones.
      "<input type=\"hidden\" name=\"shown_first_name\" data-fill=\"first-name\">\n"
      "<input type=\"hidden\" name=\"shown_last_name\" data-fill=\"last-name\">\n"
      "<input type=\"hidden\" name=\"shown_email\" data-fill=\"email\">\n"
      "<input type=\"hidden\" name=\"shown_display_name\" data-fill=\"display-name\">",
      "<td data-cell=\"display-name\">Ada Lovelace</td>",
      "<input type=\"password\" class=\"form-control\" id=\"editPassword\" name=\"password\" placeholder=\"Leave blank to keep current\" autocomplete=\"new-password\">",
      "<button type=\"submit\" class=\"btn btn-primary\">Save Changes</button>",
      "<template data-dialog=\"resetModal\">\n<div class=\"modal fade\" id=\"resetModal\" tabindex=\"-1\" "
      "aria-labelledby=\"resetTitle\" aria-hidden=\"true\">",
      "<form method=\"post\" data-route=\"reset-password\">",
      "<h5 class=\"modal-title text-break\" id=\"resetTitle\"><i class=\"bi bi-key\"></i> Reset Password — <span data-fill=\"name\"></span></h5>",
      "<input type=\"password\" class=\"form-control\" id=\"resetPassword\" name=\"password\" required autocomplete=\"new-password\">",
      "<div class=\"form-text\">Requires LDAPS for password operations</div>",
      "<input class=\"form-check-input\" type=\"checkbox\" id=\"forceChange\" name=\"force_change\" value=\"on\" checked>",
      "<label class=\"form-check-label\" for=\"forceChange\">User must change password at next logon</label>",
      "<button type=\"submit\" class=\"btn btn-primary\">Reset Password</button>",
      "<template data-dialog=\"deleteModal\">\n<div class=\"modal fade\" id=\"deleteModal\" tabindex=\"-1\" "
      "aria-labelledby=\"deleteTitle\" aria-hidden=\"true\">",
      "<h5 class=\"modal-title text-danger text-break\" id=\"deleteTitle\"><i class=\"bi bi-trash\"></i> Delete User</h5>",
      "Permanently delete <strong data-fill=\"name\"></strong>? This cannot be undone.",
      "<form method=\"post\" class=\"d-inline\" data-route=\"delete\">",
  });
  for (const char* id : {"editModal", "resetModal", "deleteModal"}) {
    EXPECT_EQ(count_of(out, std::string("id=\"") + id + "\""), 1u) << id;
    EXPECT_EQ(count_of(out, std::string("data-bs-target=\"#") + id), 2u) << id;
  }
  // A row's values stand once: in its cells, or (the names no cell shows) on the row; no button
  // and no dialog holds a route or a value of its own.
  EXPECT_EQ(count_of(out, "Lovelace"), 2u);  // the display name's cell and the row's last name
  EXPECT_EQ(count_of(out, "ada@example.test"), 1u);
  EXPECT_EQ(count_of(out, ">ada<"), 1u);
  for (const char* gone : {"data-action=", "data-name=", "data-email=", "data-dialog=\"user", "type=\"email\" class=\"form-control\" id=\"edit"})
    EXPECT_EQ(out.find(gone), std::string::npos) << gone;
  EXPECT_EQ(count_of(out, "<input type=\"hidden\""), 4u);
  EXPECT_EQ(count_of(out, "<form method=\"post\" data-route="), 2u);
  EXPECT_EQ(count_of(out, " value=\""), count_of(out, "value=\"on\" checked") + count_of(out, "name=\"enable\" value=\""));
  EXPECT_EQ(out.find("<b>x"), std::string::npos);
}

TEST_F(RowDialogs, TheGroupsRowsHoldTheirValuesOnceForTheOneDialogOfEachKind) {
  Json group = {{"dn", "CN=g,DC=x"}, {"name", kHostile}, {"description", "<d>"}, {"group_type", 2},
                {"group_type_label", "Global Distribution"}, {"member_count", 1}};
  std::string out = render("groups.html", {{"server", server()}, {"groups", Json::array({group})}});
  expect_all(out, {
      "<tr data-path=\"/servers/7/groups/" + kHostileInPath + "\">",
      "<span class=\"fw-medium\" data-cell=\"name\">" + kHostileShown + "</span>",
      "<small class=\"text-muted\" data-cell=\"description\">&lt;d&gt;</small>",
      "class=\"btn btn-outline-secondary bi bi-pencil\" title=\"Edit\" data-bs-toggle=\"modal\" data-bs-target=\"#editModal1\"></button>",
      "class=\"btn btn-outline-danger bi bi-trash\" title=\"Delete\" data-bs-toggle=\"modal\" data-bs-target=\"#deleteModal1\"></button>",
      "<template data-dialog=\"editModal\">\n<div class=\"modal fade\" id=\"editModal\" tabindex=\"-1\" "
      "aria-labelledby=\"editTitle\" aria-hidden=\"true\">",
      "<form method=\"post\" data-route=\"edit\">",
      "<h5 class=\"modal-title text-break\" id=\"editTitle\"><i class=\"bi bi-pencil\"></i> Edit — <span data-fill=\"name\"></span></h5>",
      "<label class=\"form-label\" for=\"editName\">Group Name</label>",
      "<input type=\"text\" class=\"form-control\" id=\"editName\" data-fill=\"name\" disabled>",
      "<input type=\"text\" class=\"form-control\" id=\"editDescription\" name=\"description\" data-fill=\"description\">",
      "<template data-dialog=\"deleteModal\">\n<div class=\"modal fade\" id=\"deleteModal\" tabindex=\"-1\" "
      "aria-labelledby=\"deleteTitle\" aria-hidden=\"true\">",
      "Delete <strong data-fill=\"name\"></strong>? This cannot be undone.",
      "<form method=\"post\" class=\"d-inline\" data-route=\"delete\">",
  });
  EXPECT_EQ(count_of(out, "&lt;d&gt;"), 1u);
  EXPECT_EQ(out.find("data-action="), std::string::npos);
  EXPECT_EQ(out.find("<b>x"), std::string::npos);
}

// Per list page: a context with rows, the ids of the rows' dialogs, the page's own dialogs, how
// many forms the live page holds (the log-out form, the page's own dialogs', the rows' shared
// one): none of them stands in the table; and the kinds of the rows' dialogs, one of each kind
// (none on the dashboard, whose few servers keep their dialogs in a template each).
struct ListPage {
  const char* name;
  Json context;
  std::vector<std::string> row_dialogs;
  std::vector<std::string> page_dialogs;
  std::size_t page_forms;
  std::vector<std::string> one_of_each_kind = {};
};

std::vector<ListPage> list_pages() {
  Json group = {{"dn", "CN=g,DC=x"}, {"name", "g"}, {"description", "d"}, {"group_type", 2},
                {"group_type_label", "Global Distribution"}, {"member_count", 1}};
  Json computer = {{"dn", "CN=pc,DC=x"}, {"name", "pc"}, {"sam_account", "pc$"}, {"dns_hostname", "pc.x"},
                   {"os", "Debian"}, {"os_version", "12"}, {"enabled", true}};
  Json ou = {{"dn", "OU=o,DC=x"}, {"name", "o"}, {"description", ""}, {"depth", 0}};
  Json gpo = {{"dn", "CN={A},CN=Policies"}, {"guid", "{A}"}, {"guid_url", "A"}, {"display_name", "p"},
              {"flags", 0}, {"version", 1}, {"file_sys_path", "\\\\d\\p"}, {"status_label", "Enabled"}};
  Json link = {{"ou_dn", "OU=o,DC=x"}, {"ou_name", "o"}, {"link_flags", 0}, {"link_status", "Enabled"}};
  Json record = {{"record_type", "A"}, {"value", "10.0.0.1"}, {"ttl", 60}, {"raw_hex", "0400"}};
  Json dc = {{"id", 3}, {"name", "dc"}, {"ldap_url", "ldaps://dc"}, {"bind_dn", "CN=a"}, {"transport", "ldaps"},
             {"skip_tls", false}};
  Json choice = {{"dn", "DC=x"}, {"name", "Domain Root (DC=x)"}};
  return {
      {"users.html", users_page(),
       {"editModal1", "resetModal1", "deleteModal1", "editModal2", "resetModal2", "deleteModal2"}, {"addUserModal"}, 3,
       {"editModal", "resetModal", "deleteModal"}},
      {"groups.html", {{"server", server()}, {"groups", Json::array({group, group})}},
       {"editModal1", "deleteModal1", "editModal2", "deleteModal2"}, {"addGroupModal"}, 2, {"editModal", "deleteModal"}},
      {"group_members.html",
       {{"server", server()}, {"group_name", "g"},
        {"members", Json::array({user("ada", "A", "L", "a@x", true, false), user("bob", "B", "L", "b@x", true, false)})}},
       {"removeModal1", "removeModal2"}, {}, 2, {"removeModal"}},
      {"computers.html", {{"server", server()}, {"computers", Json::array({computer, computer})}},
       {"deleteModal1", "deleteModal2"}, {}, 2, {"deleteModal"}},
      {"ous.html",
       {{"server", server()}, {"base_dn", "DC=x"}, {"ou_nodes", Json::array({ou, ou})}, {"ous_flat", Json::array({choice})}},
       {"renameModal1", "deleteModal1", "renameModal2", "deleteModal2"}, {"addOuModal", "moveObjectModal"}, 3,
       {"renameModal", "deleteModal"}},
      {"dns_zone.html",
       {{"server", server()}, {"zone_name", "z.test"}, {"nodes", Json::array({{{"name", "www"}, {"records", Json::array({record, record})}}})}},
       {}, {"addRecordModal"}, 3},
      {"gpo.html", {{"server", server()}, {"gpos", Json::array({gpo, gpo})}},
       {"editModal1", "deleteModal1", "editModal2", "deleteModal2"}, {"createGpoModal"}, 2, {"editModal", "deleteModal"}},
      {"gpo_links.html",
       {{"server", server()}, {"gpo_name", "p"}, {"guid", "{A}"}, {"links", Json::array({link, link})}, {"ous", Json::array({choice})}},
       {"unlinkModal1", "unlinkModal2"}, {"addLinkModal"}, 2, {"unlinkModal"}},
      {"dashboard.html", {{"servers", Json::array({dc})}}, {"editServerModal3", "deleteServerModal3"}, {"addServerModal"}, 2},
  };
}

TEST_F(RowDialogs, EveryListKeepsItsRowsDialogsOutOfTheLivePage) {
  for (const auto& p : list_pages()) {
    SCOPED_TRACE(p.name);
    std::string out = render(p.name, p.context);
    ASSERT_FALSE(out.empty());
    std::string live = live_part(out);
    const bool list = std::string(p.name) != "dashboard.html";
    // Each row's dialog is only its button's target (one dialog of each kind), or, on the
    // dashboard, stands once in the page inside a template; the page's own dialogs live.
    for (const auto& id : p.row_dialogs) {
      EXPECT_EQ(count_of(out, "id=\"" + id + "\""), list ? 0u : 1u) << id;
      EXPECT_EQ(count_of(live, "id=\"" + id + "\""), 0u) << id;
      EXPECT_EQ(count_of(out, "data-bs-target=\"#" + id + "\""), 1u) << id;
    }
    for (const auto& kind : p.one_of_each_kind) {
      EXPECT_EQ(count_of(out, "<template data-dialog=\"" + kind + "\">\n<div class=\"modal fade\" id=\"" + kind + "\""), 1u) << kind;
      EXPECT_EQ(count_of(out, "data-bs-target=\"#" + kind), p.row_dialogs.size() / p.one_of_each_kind.size()) << kind;
    }
    // One mechanism on every list: every template is one kind's dialog, its form names its route
    // only relative to the row and holds no value of a row (it is filled from the row).
    if (list) {
      EXPECT_EQ(count_of(out, "<template"), p.one_of_each_kind.size());
      EXPECT_EQ(count_of(out, "<template data-dialog=\""), p.one_of_each_kind.size());
      for (auto at = out.find("<template"); at != std::string::npos; at = out.find("<template", at + 1)) {
        const std::string dialog = out.substr(at, out.find("</template>", at) - at);
        EXPECT_EQ(count_of(dialog, "<form "), count_of(dialog, "<form method=\"post\"")) << dialog;
        EXPECT_EQ(count_of(dialog, "<form "), count_of(dialog, "data-route=\"")) << dialog;
        EXPECT_EQ(count_of(dialog, " action=\""), 0u) << dialog;
        EXPECT_EQ(count_of(dialog, " value=\""), count_of(dialog, "<option value=\"") + count_of(dialog, "value=\"on\" checked")) << dialog;
      }
    }
    for (const auto& id : p.page_dialogs) EXPECT_EQ(count_of(live, "<div class=\"modal fade\" id=\"" + id + "\""), 1u) << id;
    EXPECT_EQ(count_of(live, "<div class=\"modal fade\""), p.page_dialogs.size());
    // No form stands in the table: the rows' buttons post through one form around it.
    std::string table;
    auto body = live.find("<tbody"), end = live.find("</tbody>");
    if (body != std::string::npos && end != std::string::npos) table = live.substr(body, end - body);
    EXPECT_EQ(count_of(table, "<form "), 0u);
    EXPECT_EQ(count_of(live, "<form "), p.page_forms);
    if (count_of(live, "<form id=\"rowAction\" method=\"post\"") == 1) {
      EXPECT_EQ(count_of(table, "type=\"submit\" formaction=\"") + count_of(table, "data-row-form>"), count_of(table, "type=\"submit\""));
      EXPECT_GT(count_of(table, "type=\"submit\""), 0u);
    }
  }
}

// A value of any length stays inside its column: every list table breaks a word of a value cell
// that is wider than its column, so Status and Actions stay in view, but never a header's; every
// dialog's title and text breaks a long name.
TEST_F(RowDialogs, LongValuesWrapInEveryValueCellAndDialogButNeverAHeader) {
  const std::string name(252, 'n'), email(244, 'e'), description(1000, 'd');
  Json long_user = user(name, "F", "L", email + "@example.org", true, false);
  long_user["display_name"] = description;
  std::string users = render("users.html", {{"server", server()}, {"users", Json::array({long_user})}});
  expect_all(users, {"<table class=\"table table-hover align-middle mb-0 text-break-cells row-blocks\" style=\"",
                     "<span class=\"fw-medium\" data-cell=\"name\">" + name + "</span>",
                     "<td data-cell=\"display-name\">" + description + "</td>",
                     "<small class=\"text-muted\" data-cell=\"email\">" + email + "@example.org</small>"});
  // The layout's rule reaches the value cells alone.
  std::string base = render("base.html", Json::object());
  EXPECT_NE(base.find(".text-break-cells > tbody > tr > td { word-wrap: break-word; word-break: break-word; }"), std::string::npos);
  for (const auto& p : list_pages()) {
    SCOPED_TRACE(p.name);
    std::string out = render(p.name, p.context);
    EXPECT_EQ(count_of(out, "<table class=\"table "),
              count_of(out, "mb-0 text-break-cells\">") + count_of(out, "mb-0 text-break-cells row-blocks\" style=\""));
    EXPECT_EQ(out.find("<table class=\"table table-hover align-middle mb-0 text-break\""), std::string::npos);
    EXPECT_EQ(count_of(out, "<th class=\"text-break"), 0u);
    EXPECT_EQ(count_of(out, "<h5 class=\"modal-title"), count_of(out, " text-break\" id=\""));
    EXPECT_EQ(count_of(out, "<h5 class=\"modal-title"), count_of(out, "<div class=\"modal fade\""));
    // Every row dialog that shows a name in its text breaks it.
    for (const auto& kind : p.one_of_each_kind) {
      const auto at = out.find("<template data-dialog=\"" + kind + "\">");
      const std::string dialog = out.substr(at, out.find("</template>", at) - at);
      if (dialog.find("<strong data-fill=") != std::string::npos)
        EXPECT_NE(dialog.find("<div class=\"modal-body text-break\">"), std::string::npos) << kind;
    }
  }
}

// The users list comes in blocks of 25 rows, each a row group of its own, and its table sets
// the columns' widths that every row, a table of its own, takes; the rows keep their numbers
// across the blocks, so each one's dialogs are found as before.
TEST_F(RowDialogs, TheUsersRowsComeInBlocksOfTwentyFive) {
  ASSERT_EQ(kRowsPerBlock, 25);
  for (int count : {1, 25, 26, 60}) {
    SCOPED_TRACE(count);
    Json users = Json::array();
    for (int i = 1; i <= count; ++i) users.push_back(user("u" + std::to_string(i), "F", "L", "e@x", true, i % 7 == 0));
    std::string out = render("users.html", {{"server", server()}, {"users", users}});
    EXPECT_EQ(count_of(out, "<table class=\"table "), 1u);
    EXPECT_EQ(count_of(out, "<table class=\"table table-hover align-middle mb-0 text-break-cells row-blocks\" "
                            "style=\"--col-1: 18%; --col-2: 20%; --col-4: 15%; --col-5: 11rem\">"),
              1u);
    const std::size_t blocks = (count + 24) / 25;
    EXPECT_EQ(count_of(out, "<tbody>"), blocks);
    EXPECT_EQ(count_of(out, "</tbody>"), blocks);
    // Each block holds its 25 rows (the last the rest), in order.
    std::size_t at = out.find("<tbody>");
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t end = out.find("</tbody>", at);
      ASSERT_NE(end, std::string::npos);
      const std::string block = out.substr(at, end - at);
      const int first = static_cast<int>(b) * 25 + 1, last = std::min(count, first + 24);
      EXPECT_EQ(count_of(block, "<tr data-path="), static_cast<std::size_t>(last - first + 1)) << b;
      EXPECT_TRUE(has(block, "data-path=\"/servers/7/users/u" + std::to_string(first) + "\"")) << b;
      EXPECT_TRUE(has(block, "data-bs-target=\"#editModal" + std::to_string(last) + "\"")) << b;
      at = out.find("<tbody>", end);
    }
  }
}

// The users rows carry no white space between their rows, cells and buttons (each would be a
// text node for the browser to read, thousands on a long list); the one space left is the one
// between a row's two badges, which a person sees.
TEST_F(RowDialogs, TheUsersRowsHoldNoWhiteSpaceBetweenTheirElements) {
  Json users = Json::array({user("a", "F", "L", "a@x", true, true), user("b", "F", "L", "b@x", false, true),
                            user("c", "F", "L", "c@x", true, false), user("d", "F", "L", "d@x", false, false)});
  for (int i = 0; i < 30; ++i) users.push_back(user("u" + std::to_string(i), "F", "L", "e@x", i % 2 == 0, i % 3 == 0));
  std::string out = render("users.html", {{"server", server()}, {"users", users}});
  std::size_t rows = 0, names = 0, badges_apart = 0;
  for (auto at = out.find("<tbody>"); at != std::string::npos; at = out.find("<tbody>", at + 1)) {
    const auto first = out.find("<tr ", at), last = out.find("</tbody>", at);
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    const std::string block = out.substr(first, out.rfind("</tr>", last) + 5 - first);
    rows += count_of(block, "<tr data-path=");
    for (std::size_t gap = block.find('>'); gap != std::string::npos; gap = block.find('>', gap + 1)) {
      const auto next = block.find_first_not_of(" \t\r\n", gap + 1);
      if (next == gap + 1 || next == std::string::npos || block[next] != '<') continue;
      // Only text stands between these two tags: one space, before the name or the Locked badge.
      EXPECT_EQ(block.substr(gap, next - gap + 1), "> <") << block.substr(gap, 80);
      if (block.compare(next, 23, "<span class=\"fw-medium\"") == 0) {
        ++names;
      } else {
        EXPECT_EQ(block.compare(next, 39, "<span class=\"badge bg-warning text-dark"), 0) << block.substr(gap, 80);
        ++badges_apart;
      }
    }
  }
  EXPECT_EQ(rows, 34u);
  // Each row's icon stands a space apart from its name, and each locked row's two badges.
  EXPECT_EQ(names, 34u);
  EXPECT_EQ(badges_apart, 2u + 10u);
}

// Each row of a list in blocks is a table of its own, so its Actions column has the width the
// table sets rather than that of its widest row: the users list's 11rem hold the most buttons a
// row can have (each 1.875rem + 2px wide at 16 px to the rem, a neighbour's border overlapping
// by 1 px, half a rem of padding a side), so a new button cannot be left outside its cell.
TEST_F(RowDialogs, TheUsersActionsColumnHoldsTheMostButtonsOfARow) {
  Json users = Json::array({user("a", "F", "L", "a@x", true, true), user("b", "F", "L", "b@x", false, true),
                            user("c", "F", "L", "c@x", true, false), user("d", "F", "L", "d@x", false, false)});
  std::string out = render("users.html", {{"server", server()}, {"users", users}});
  ASSERT_TRUE(has(out, "--col-5: 11rem\">"));
  std::size_t most = 0;
  for (auto at = out.find("<div class=\"btn-group btn-group-sm\""); at != std::string::npos;
       at = out.find("<div class=\"btn-group btn-group-sm\"", at + 1)) {
    most = std::max(most, count_of(out.substr(at, out.find("</div>", at) - at), "<button"));
  }
  EXPECT_EQ(most, 5u);
  const std::size_t needed_px = most * (30 + 2) - (most - 1) + 16;
  EXPECT_LE(needed_px, 11u * 16u);
}

// Nothing of a row is skipped apart from its whole block of rows, so a row's buttons need no
// count of their own (which a new button could leave behind): the one rule that leaves anything
// undrawn off screen is the one on a long list's blocks of rows.
TEST_F(RowDialogs, NoRowCarriesACountOfItsButtons) {
  std::string base = render("base.html", Json::object());
  EXPECT_EQ(count_of(base, "content-visibility"), 1u);
  EXPECT_NE(base.find(".row-blocks > tbody { content-visibility: auto; contain-intrinsic-height: auto 1200px; }"),
            std::string::npos);
  EXPECT_EQ(base.find("--row-buttons"), std::string::npos);
  for (const auto& p : list_pages()) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(render(p.name, p.context).find("--row-buttons"), std::string::npos);
  }
}

TEST_F(RowDialogs, EveryDialogIsLabelledByItsTitle) {
  for (const auto& p : list_pages()) {
    SCOPED_TRACE(p.name);
    std::string out = render(p.name, p.context);
    std::size_t dialogs = 0;
    for (auto at = out.find("<div class=\"modal fade\""); at != std::string::npos; at = out.find("<div class=\"modal fade\"", at + 1)) {
      ++dialogs;
      std::string head = out.substr(at, out.find('>', at) - at);
      auto label = head.find("aria-labelledby=\"");
      ASSERT_NE(label, std::string::npos) << head;
      label += 17;
      std::string id = head.substr(label, head.find('"', label) - label);
      auto title = out.find("<h5 class=\"modal-title", at);
      ASSERT_NE(title, std::string::npos);
      EXPECT_NE(out.substr(title, out.find('>', title) - title).find("id=\"" + id + "\""), std::string::npos) << head;
    }
    EXPECT_GT(dialogs, 0u);
  }
}

TEST_F(RowDialogs, TheLayoutPutsARowsDialogIntoThePageWhenItsButtonIsClicked) {
  std::string out = render("base.html", Json::object());
  // Listened for in the window's capture phase, ahead of Bootstrap's own handler of the same
  // click (in the document's capture phase).
  for (const char* part : {"window.addEventListener('click', function (event) {",
                           // A row's submit button that fills the form it sends.
                           "event.target.closest('button[data-row-form]')", "return fillFromRow(send.form, send.closest('tr'));",
                           "event.target.closest('[data-bs-toggle=\"modal\"]')",
                           // One dialog of its kind (the id's stem), cloned, given the row's ids and
                           // filled as text from the row: its route, its cells, its own values.
                           "row = t.closest('tr')", "document.querySelector('template[data-dialog=\"' + m[1] + '\"]')",
                           ".content.firstElementChild.cloneNode(true)",
                           "dialog.id = id;", "dialog.getAttribute('aria-labelledby') + n", "e.id += n;", "e.htmlFor += n;",
                           "fillFromRow(dialog, row);", "return one.parentNode.append(dialog);",
                           // The filling, one for both.
                           "var scope = row.closest('[data-path]');",
                           "f.setAttribute('action', scope.getAttribute('data-path') + '/' + f.getAttribute('data-route'));",
                           "row.querySelector('[data-cell=\"' + key + '\"]')", "cell ? cell.textContent : row.getAttribute('data-' + key)",
                           "e.options[i].defaultSelected = e.options[i].value === v;", "e.defaultValue = v;", "e.textContent = v;",
                           // Or, on the dashboard, a server's own dialog moved out of its template.
                           "document.querySelectorAll('template:not([data-dialog])')", ".content.getElementById(id)",
                           "return lists[i].parentNode.append(moved);", "}, true);"})
    EXPECT_NE(out.find(part), std::string::npos) << part;
  EXPECT_EQ(out.find("innerHTML"), std::string::npos);
  EXPECT_EQ(out.find("insertAdjacentHTML"), std::string::npos);
  // It runs after the Bootstrap bundle, at the end of the body, and loads nothing.
  EXPECT_LT(out.find("bootstrap.bundle.min.js"), out.find("window.addEventListener('click'"));
  EXPECT_LT(out.find("window.addEventListener('click'"), out.find("</body>"));
  EXPECT_EQ(count_of(out, "<script"), 2u);
}

// The confirmations of the one-button forms listen on the document, so they hold for a form
// added to the page after the script ran.
TEST_F(RowDialogs, ConfirmationsAreBoundOnTheDocument) {
  std::string settings = render("settings.html", {{"actor", "a"}, {"admins", Json::array({"a", "b"})}, {"min_password_len", 12}});
  std::string zones = render("dns.html", {{"server", server()}, {"domain", "x.test"}, {"zones", Json::array()}});
  std::string records = render("dns_zone.html", {{"server", server()}, {"zone_name", "z.test"}, {"nodes", Json::array()}});
  for (const auto& [page, selector] : std::vector<std::pair<std::string, std::string>>{
           {settings, "form.js-delete-admin"}, {zones, "form.zone-delete-form"}, {records, "form.record-delete-form"}}) {
    SCOPED_TRACE(selector);
    EXPECT_NE(page.find("document.addEventListener('submit', function (event) {"), std::string::npos);
    EXPECT_NE(page.find("if (!form.matches('" + selector + "')) return;"), std::string::npos);
    EXPECT_EQ(page.find("querySelectorAll('" + selector + "')"), std::string::npos);
  }
}

}  // namespace
}  // namespace dorvane
