// The dialogs of a list's rows: what a row's buttons open on the users page (titles, fields
// filled with the row's values, routes).
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace dorvane
