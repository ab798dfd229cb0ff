// The dialogs of a list's rows: what a row's buttons open on the users page (titles, fields
// filled with the row's values, routes), and on every list page that the rows' dialogs wait in a
// <template> (parsed, but no part of the live page) while the rows' own one-button forms and
// the page's own dialogs stay in the page.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/page_templates.hpp"

namespace dorvane {
namespace {

using test::count_of;
using tmpl::Json;

const std::string kHostile = "<b>x</b> & \"q\" 'a/b' %41";
const std::string kHostileShown = "&lt;b&gt;x&lt;&#x2F;b&gt; &amp; &quot;q&quot; &#x27;a&#x2F;b&#x27; %41";
const std::string kHostileInPath = "%3Cb%3Ex%3C%2Fb%3E%20%26%20%22q%22%20%27a%2Fb%27%20%2541";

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
  for (auto at = page.find("<template>"); at != std::string::npos; at = page.find("<template>", at)) {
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

TEST_F(RowDialogs, TheUsersRowsOpenTheirOwnEditResetAndDeleteDialogs) {
  std::string out = render("users.html", users_page());
  expect_all(out, {
      // Row 1: its buttons and its three dialogs.
      "title=\"Reset password\" data-bs-toggle=\"modal\" data-bs-target=\"#resetModal1\"",
      "title=\"Edit\" data-bs-toggle=\"modal\" data-bs-target=\"#editModal1\"",
      "title=\"Delete\" data-bs-toggle=\"modal\" data-bs-target=\"#deleteModal1\"",
      "<div class=\"modal fade\" id=\"editModal1\" tabindex=\"-1\" aria-hidden=\"true\">",
      "<form method=\"post\" action=\"/servers/7/users/ada/edit\">",
      "<h5 class=\"modal-title\"><i class=\"bi bi-pencil\"></i> Edit — ada</h5>",
      "<label class=\"form-label\" for=\"editFirst1\">First Name</label>",
      "<input type=\"text\" class=\"form-control\" id=\"editFirst1\" name=\"first_name\" value=\"Ada\">",
      "<input type=\"text\" class=\"form-control\" id=\"editLast1\" name=\"last_name\" value=\"Lovelace\">",
      "<input type=\"email\" class=\"form-control\" id=\"editEmail1\" name=\"email\" value=\"ada@example.test\">",
      "<input type=\"password\" class=\"form-control\" id=\"editPassword1\" name=\"password\" placeholder=\"Leave blank to keep current\" autocomplete=\"new-password\">",
      "<button type=\"submit\" class=\"btn btn-primary\">Save Changes</button>",
      "<div class=\"modal fade\" id=\"resetModal1\" tabindex=\"-1\" aria-hidden=\"true\">",
      "<form method=\"post\" action=\"/servers/7/users/ada/reset-password\">",
      "<h5 class=\"modal-title\"><i class=\"bi bi-key\"></i> Reset Password — ada</h5>",
      "<input type=\"password\" class=\"form-control\" id=\"resetPassword1\" name=\"password\" required autocomplete=\"new-password\">",
      "<div class=\"form-text\">Requires LDAPS for password operations</div>",
      "<input class=\"form-check-input\" type=\"checkbox\" id=\"forceChange1\" name=\"force_change\" value=\"on\" checked>",
      "<label class=\"form-check-label\" for=\"forceChange1\">User must change password at next logon</label>",
      "<button type=\"submit\" class=\"btn btn-primary\">Reset Password</button>",
      "<div class=\"modal fade\" id=\"deleteModal1\" tabindex=\"-1\" aria-hidden=\"true\">",
      "<h5 class=\"modal-title text-danger\"><i class=\"bi bi-trash\"></i> Delete User</h5>",
      "Permanently delete <strong>ada</strong>? This cannot be undone.",
      "<form method=\"post\" action=\"/servers/7/users/ada/delete\" class=\"d-inline\">",
      "<button type=\"submit\" class=\"btn btn-sm btn-danger\">Delete</button>",
      // Row 2: a hostile name escaped in the texts and values, percent-encoded in the routes.
      "<form method=\"post\" action=\"/servers/7/users/" + kHostileInPath + "/edit\">",
      "Edit — " + kHostileShown + "</h5>",
      "id=\"editFirst2\" name=\"first_name\" value=\"&lt;i&gt;F&lt;&#x2F;i&gt;\">",
      "id=\"editLast2\" name=\"last_name\" value=\"L&amp;L\">",
      "id=\"editEmail2\" name=\"email\" value=\"x&quot;@example.test\">",
      "<form method=\"post\" action=\"/servers/7/users/" + kHostileInPath + "/reset-password\">",
      "Reset Password — " + kHostileShown + "</h5>",
      "Permanently delete <strong>" + kHostileShown + "</strong>? This cannot be undone.",
      "<form method=\"post\" action=\"/servers/7/users/" + kHostileInPath + "/delete\" class=\"d-inline\">",
      // The rows' own one-button forms.
      "<form method=\"post\" action=\"/servers/7/users/ada/toggle\" class=\"d-inline\">",
      "<form method=\"post\" action=\"/servers/7/users/" + kHostileInPath + "/unlock\" class=\"d-inline\">",
  });
  for (const char* id : {"editModal", "resetModal", "deleteModal"}) EXPECT_EQ(count_of(out, std::string("id=\"") + id), 2u) << id;
  EXPECT_EQ(out.find("<b>x"), std::string::npos);
}

// Per list page: a context with rows, the ids of the rows' dialogs, the page's own dialogs and
// how many forms the live page holds outside its table (the log-out form, the page's own
// dialogs' and any other of its own).
struct ListPage {
  const char* name;
  Json context;
  std::vector<std::string> row_dialogs;
  std::vector<std::string> page_dialogs;
  std::size_t page_forms;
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
  Json dc = {{"id", 3}, {"name", "dc"}, {"ldap_url", "ldaps://dc"}, {"bind_dn", "CN=a"}, {"transport", "ldaps"},
             {"skip_tls", false}};
  Json choice = {{"dn", "DC=x"}, {"name", "Domain Root (DC=x)"}};
  return {
      {"users.html", users_page(),
       {"editModal1", "resetModal1", "deleteModal1", "editModal2", "resetModal2", "deleteModal2"}, {"addUserModal"}, 2},
      {"groups.html", {{"server", server()}, {"groups", Json::array({group, group})}},
       {"editModal1", "deleteModal1", "editModal2", "deleteModal2"}, {"addGroupModal"}, 2},
      {"group_members.html",
       {{"server", server()}, {"group_name", "g"}, {"members", Json::array({user("ada", "A", "L", "a@x", true, false)})}},
       {"removeModal1"}, {}, 2},
      {"computers.html", {{"server", server()}, {"computers", Json::array({computer})}}, {"deleteModal1"}, {}, 1},
      {"ous.html",
       {{"server", server()}, {"base_dn", "DC=x"}, {"ou_nodes", Json::array({ou})}, {"ous_flat", Json::array({choice})}},
       {"renameModal1", "deleteModal1"}, {"addOuModal", "moveObjectModal"}, 3},
      {"gpo.html", {{"server", server()}, {"gpos", Json::array({gpo})}}, {"editModal1", "deleteModal1"}, {"createGpoModal"}, 2},
      {"gpo_links.html",
       {{"server", server()}, {"gpo_name", "p"}, {"guid", "{A}"}, {"links", Json::array({link})}, {"ous", Json::array({choice})}},
       {"unlinkModal1"}, {"addLinkModal"}, 2},
      {"dashboard.html", {{"servers", Json::array({dc})}}, {"editServerModal3", "deleteServerModal3"}, {"addServerModal"}, 2},
  };
}

TEST_F(RowDialogs, EveryListKeepsItsRowsDialogsOutOfTheLivePage) {
  for (const auto& p : list_pages()) {
    SCOPED_TRACE(p.name);
    std::string out = render(p.name, p.context);
    ASSERT_FALSE(out.empty());
    std::string live = live_part(out);
    // Each row's dialog stands once in the page, inside a template; the page's own dialogs live.
    for (const auto& id : p.row_dialogs) {
      EXPECT_EQ(count_of(out, "id=\"" + id + "\""), 1u) << id;
      EXPECT_EQ(count_of(live, "id=\"" + id + "\""), 0u) << id;
    }
    for (const auto& id : p.page_dialogs) EXPECT_EQ(count_of(live, "<div class=\"modal fade\" id=\"" + id + "\""), 1u) << id;
    EXPECT_EQ(count_of(live, "<div class=\"modal fade\""), p.page_dialogs.size());
    // The live page's other forms are the rows' own one-button forms, inside the table.
    std::string table;
    auto body = live.find("<tbody>"), end = live.find("</tbody>");
    if (body != std::string::npos && end != std::string::npos) table = live.substr(body, end - body);
    EXPECT_EQ(count_of(live, "<form "), p.page_forms + count_of(table, "<form "));
    EXPECT_EQ(count_of(table, "<form "), count_of(table, "</button>\n</form>"));
  }
}

TEST_F(RowDialogs, TheLayoutMovesARowsDialogIntoThePageWhenItsButtonIsClicked) {
  std::string out = render("base.html", Json::object());
  // Listened for in the window's capture phase, ahead of Bootstrap's own handler of the same
  // click (in the document's capture phase).
  for (const char* part : {"window.addEventListener('click', function (event) {",
                           "event.target.closest('[data-bs-toggle=\"modal\"]')", "document.querySelectorAll('template')",
                           ".content.getElementById(id)", "return lists[i].before(dialog);", "}, true);"})
    EXPECT_NE(out.find(part), std::string::npos) << part;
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
