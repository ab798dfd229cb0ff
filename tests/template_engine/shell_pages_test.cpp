// The set-up, log-in, audit, dashboard, server and settings pages, rendered from the embedded
// templates with the contexts their handlers build.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/page_templates.hpp"
#include "template_engine/markup_indentation.hpp"
#include "template_engine/template_registry.hpp"
#include "template_engine/template_set.hpp"

namespace dorvane {
namespace {

using test::count_of;
using tmpl::Json;
using tmpl::TemplateSet;

// Checks page markup by searching the rendered text for literal fragments. Each test fills a Json
// object with the keys a template reads, passes it with the template's name to the inherited
// render, and then tests the returned string with has, count_of or find. The two static builders
// supply the repeated records, a server and an audit entry, and the tests vary only the values
// that choose a branch in the template. Fragments are matched character for character, so
// attribute order, spacing and escaping in a template are part of what is pinned here. Some tests
// overwrite one key of their context and render again to reach the empty state.
class ShellPages : public test::PageTemplates {
 protected:
  static Json server(int64_t id, std::string name, bool skip_tls) {
    Json s = Json::object();
    s["id"] = id;
    s["name"] = std::move(name);
    s["ldap_url"] = "ldaps://dc" + std::to_string(id) + ".example.com";
    s["bind_dn"] = "CN=Administrator,CN=Users,DC=example,DC=com";
    s["skip_tls"] = skip_tls;
    return s;
  }
  // The server fields and the detail are taken as Json rather than as strings and numbers so that
  // a case can pass null, which the audit page has to tell apart from a value. The id and time are
  // fixed, so two entries in one list share them; a test must tell rows apart by the other fields.
  static Json entry(Json server_id, Json server_name, std::string result, Json detail) {
    Json e = Json::object();
    e["id"] = 1;
    e["ts"] = 1700000000;
    e["actor"] = "admin";
    e["action"] = "server.update";
    e["target"] = "DC1";
    e["server_id"] = std::move(server_id);
    e["server_name"] = std::move(server_name);
    e["result"] = std::move(result);
    e["detail"] = std::move(detail);
    return e;
  }
};

// Both pages are rendered first from an empty object, which shows that the templates cope with a
// missing error key, and then with an error that holds markup.
TEST_F(ShellPages, PublicPagesUseThePublicLayout) {
  for (std::string_view name : {"setup.html", "login.html"}) {
    SCOPED_TRACE(name);
    std::string plain = render(name, Json::object());
    // The navigation bar and the version number belong to the signed-in layout: AuditLayout
    // expects v0.3.1 on its page, while these two pages must show neither.
    EXPECT_FALSE(has(plain, "navbar"));
    EXPECT_FALSE(has(plain, "0.3.1"));
    EXPECT_TRUE(has(plain, "background-color: #f0f2f5"));
    EXPECT_TRUE(has(plain, "<i class=\"bi bi-hdd-network text-primary\" style=\"font-size: 3rem;\"></i>"));
    EXPECT_TRUE(has(plain, "<h1 class=\"h3 mt-2 mb-1\">Dorvane</h1>"));
    EXPECT_TRUE(has(plain, "class=\"btn btn-primary w-100\""));
    EXPECT_TRUE(has(plain, "name=\"username\" required autofocus"));
    EXPECT_FALSE(has(plain, "alert"));
    Json ctx = Json::object();
    ctx["error"] = "<script>alert('x')</script>";
    std::string with_error = render(name, ctx);
    // The expected text shows how far escaping goes: the angle brackets, the apostrophes and also
    // the slash become entities, so the script element in the message reaches the browser as plain
    // text.
    EXPECT_TRUE(has(with_error,
                    "<div class=\"alert alert-danger\" role=\"alert\"><i class=\"bi bi-exclamation-circle\"></i> "
                    "&lt;script&gt;alert(&#x27;x&#x27;)&lt;&#x2F;script&gt;</div>"));
    // The alert stands above the form.
    EXPECT_LT(with_error.find("alert-danger"), with_error.find("<form"));
  }
  std::string setup = render("setup.html", Json::object());
  for (std::string_view part : {"<title>Setup - Dorvane</title>", "<p class=\"text-muted\">Initial Setup</p>",
                                "Create Admin Account", "minlength=\"8\"", "Minimum 8 characters",
                                "<label for=\"confirm_password\" class=\"form-label\">Confirm Password</label>",
                                ">Create Account</button>", "<form method=\"post\" action=\"/setup\">"})
    EXPECT_TRUE(has(setup, part)) << part;
  std::string login = render("login.html", Json::object());
  for (std::string_view part : {"<title>Login - Dorvane</title>", "<p class=\"text-muted\">Samba DC Management</p>",
                                "<h5 class=\"card-title mb-3\">Sign In</h5>", ">Sign In</button>",
                                "<form method=\"post\" action=\"/login\">"})
    EXPECT_TRUE(has(login, part)) << part;
  // Proves that the confirmation field checked on the set-up page is not on the log-in page, which
  // shares much of the same markup.
  EXPECT_FALSE(has(login, "confirm_password"));
}

TEST_F(ShellPages, AuditServerAndResultColumns) {
  // One audit entry and the cells it must give. The first four fields are passed to entry; the
  // last three are what the page shows for them.
  struct Case {
    Json server_id, server_name;
    std::string result;
    Json detail;
    std::string server_cell, result_cell;
    bool detail_shown;
  };
  // The server cell prefers a non-empty name, then a non-zero id written with a hash sign, then a
  // dash. So id 7 with an empty or null name gives #7, id -2 gives #-2, id 0 with no name gives
  // the dash, and a null id with the name ghost still shows ghost. The result is compared exactly:
  // Success with a capital and the empty string both come out as failure. The detail is shown only
  // when it is neither null nor empty.
  const std::vector<Case> cases = {
      {7, "DC Seven", "success", nullptr, "<td>DC Seven</td>", "bg-success\">success", false},
      {7, "", "success", nullptr, "<td>#7</td>", "bg-success\">success", false},
      {7, nullptr, "failure", "boom", "<td>#7</td>", "bg-danger\">failure", true},
      {-2, nullptr, "failure", "", "<td>#-2</td>", "bg-danger\">failure", false},
      {0, nullptr, "Success", nullptr, "<td>—</td>", "bg-danger\">failure", false},
      {nullptr, nullptr, "", "x", "<td>—</td>", "bg-danger\">failure", true},
      {nullptr, "ghost", "success", nullptr, "<td>ghost</td>", "bg-success\">success", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_cell + " " + c.result);
    Json ctx = Json::object();
    // A single entry per render means that a fragment found in the page can only come from the row
    // under test.
    ctx["entries"] = Json::array({entry(c.server_id, c.server_name, c.result, c.detail)});
    std::string out = render("audit.html", ctx);
    EXPECT_TRUE(has(out, c.server_cell));
    EXPECT_TRUE(has(out, c.result_cell));
    // Comparing the two booleans checks both directions: the detail block must appear when
    // expected and must be absent otherwise.
    EXPECT_EQ(has(out, "<div class=\"small text-danger\">"), c.detail_shown);
  }
}

TEST_F(ShellPages, AuditLayout) {
  Json ctx = Json::object();
  ctx["entries"] = Json::array({entry(1, "a", "success", nullptr), entry(2, "b", "failure", "x")});
  std::string out = render("audit.html", ctx);
  for (std::string_view part :
       {"<title>Audit Log - Dorvane</title>", "<a href=\"/\"><i class=\"bi bi-house-door\"></i> Dashboard</a>",
        "<li class=\"breadcrumb-item active\" aria-current=\"page\">Audit Log</li>",
        "<i class=\"bi bi-journal-text text-primary\"></i> Audit Log</h2>", "style=\"width: 16rem;\"",
        "<thead class=\"table-light\">", "<th style=\"width: 15%;\">Time</th>", "<th style=\"width: 12%;\">Actor</th>",
        "<th style=\"width: 18%;\">Action</th>", "<th>Target</th>", "<th style=\"width: 12%;\">Server</th>",
        "<th style=\"width: 8%;\">Result</th>", "<td class=\"small text-muted\" data-ts=\"1700000000\">1700000000</td>",
        "<td class=\"fw-medium\">admin</td>", "v0.3.1"})
    EXPECT_TRUE(has(out, part)) << part;
  // The header row and one row for each of the two entries. Only a row tag without attributes is
  // counted, so adding a class to a row in the template would change this number.
  EXPECT_EQ(count_of(out, "<tr>"), 3u);
  EXPECT_FALSE(has(out, "No actions recorded yet"));
  // The list is present but empty, which must replace the whole table, header included, with the
  // notice.
  ctx["entries"] = Json::array();
  std::string empty = render("audit.html", ctx);
  EXPECT_TRUE(has(empty, "<i class=\"bi bi-file-earmark-x\""));
  EXPECT_TRUE(has(empty, "No actions recorded yet"));
  EXPECT_FALSE(has(empty, "<table"));
}

TEST_F(ShellPages, DashboardCardsAndDialogs) {
  Json ctx = Json::object();
  // The two servers differ in the TLS flag, so each badge must occur exactly once, and the quotes
  // in the first name exercise escaping inside attributes.
  ctx["servers"] = Json::array({server(3, "Main \"DC\"", true), server(11, "Branch", false)});
  std::string out = render("dashboard.html", ctx);
  EXPECT_TRUE(has(out, "<title>Dashboard - Dorvane</title>"));
  EXPECT_TRUE(has(out, "<h2 class=\"mb-0\"><i class=\"bi bi-server\"></i> DC Servers</h2>"));
  EXPECT_TRUE(has(out, "row-cols-1 row-cols-md-2 row-cols-xl-3"));
  EXPECT_EQ(count_of(out, "<i class=\"bi bi-shield-exclamation\"></i> TLS Disabled"), 1u);
  EXPECT_EQ(count_of(out, "<i class=\"bi bi-shield-check\"></i> TLS Enabled"), 1u);
  EXPECT_LT(out.find("TLS Disabled"), out.find("TLS Enabled"));  // list order kept
  EXPECT_FALSE(has(out, "No servers configured yet"));
  for (int id : {3, 11}) {
    std::string i = std::to_string(id);
    // The id ties each button to its dialog: the target named by the button for server 3 must
    // equal the id of the dialog, editServerModal3, and the form inside must post to that same
    // server. If the suffixes drifted apart, a button would open nothing or the wrong dialog.
    for (const std::string& part :
         {"<a href=\"/servers/" + i + "\" class=\"btn btn-primary btn-sm\"><i class=\"bi bi-gear\"></i> Manage</a>",
          "title=\"Edit\" data-bs-toggle=\"modal\" data-bs-target=\"#editServerModal" + i + "\"",
          "title=\"Delete\" data-bs-toggle=\"modal\" data-bs-target=\"#deleteServerModal" + i + "\"",
          "<div class=\"modal fade\" id=\"editServerModal" + i + "\"",
          "<div class=\"modal fade\" id=\"deleteServerModal" + i + "\"",
          "<form method=\"post\" action=\"/servers/" + i + "/edit\">",
          "<form method=\"post\" action=\"/servers/" + i + "/delete\" class=\"m-0\">",
          "id=\"editBindPassword" + i + "\" name=\"bind_password\" placeholder=\"Leave blank to keep current\""})
      EXPECT_TRUE(has(out, part)) << part;
  }
  // Values are escaped inside attributes; the box is ticked only for the server that skips TLS.
  EXPECT_TRUE(has(out, "name=\"name\" value=\"Main &quot;DC&quot;\" required"));
  // The two fragments end with the closing bracket on purpose. For server 3 the word checked
  // stands before it; for server 11 the bracket follows the value directly, which proves that the
  // attribute is absent.
  EXPECT_TRUE(has(out, "id=\"editSkipTls3\" name=\"skip_tls\" value=\"on\" checked>"));
  EXPECT_TRUE(has(out, "id=\"editSkipTls11\" name=\"skip_tls\" value=\"on\">"));
  // The same name is escaped in the confirmation text as well as in the attribute of the edit
  // form.
  EXPECT_TRUE(has(out, "Delete <strong>Main &quot;DC&quot;</strong>? This cannot be undone."));
  EXPECT_TRUE(has(out, "<h5 class=\"modal-title text-danger text-break\" id=\"deleteServerTitle3\"><i class=\"bi bi-trash\"></i> Delete Server</h5>"));
  EXPECT_TRUE(has(out, ">Save Changes</button>"));
  // The add dialog: its fields, required in the browser, the box unticked.
  for (std::string_view part :
       {"<i class=\"bi bi-plus-lg\"></i> Add DC Server</h5>", "name=\"name\" placeholder=\"e.g. DC1\" required",
        "name=\"ldap_url\" placeholder=\"ldap://192.168.1.1\" required",
        "name=\"bind_dn\" placeholder=\"CN=Administrator,CN=Users,DC=example,DC=com\" required",
        "type=\"password\" class=\"form-control\" id=\"addBindPassword\" name=\"bind_password\" required",
        "id=\"addSkipTls\" name=\"skip_tls\" value=\"on\">", "Skip TLS verification", ">Add Server</button>",
        ">Cancel</button>"})
    EXPECT_TRUE(has(out, part)) << part;

  // An empty list must give the notice instead of cards.
  ctx["servers"] = Json::array();
  std::string empty = render("dashboard.html", ctx);
  EXPECT_TRUE(has(empty, "No servers configured yet"));
  EXPECT_TRUE(has(empty, "Click <strong>Add Server</strong> to connect your first Samba DC."));
  EXPECT_TRUE(has(empty, "id=\"addServerModal\""));  // the add dialog is there either way
}

TEST_F(ShellPages, ServerPageLinks) {
  Json ctx = Json::object();
  // A name made of markup shows that the title and the breadcrumb both escape it.
  ctx["server"] = server(5, "<i>DC</i>", false);
  std::string out = render("server_detail.html", ctx);
  EXPECT_TRUE(has(out, "<title>&lt;i&gt;DC&lt;&#x2F;i&gt; - Dorvane</title>"));
  EXPECT_TRUE(has(out, "<li class=\"breadcrumb-item active\" aria-current=\"page\">&lt;i&gt;DC&lt;&#x2F;i&gt;</li>"));
  EXPECT_TRUE(has(out, "<small class=\"text-muted\">ldaps:&#x2F;&#x2F;dc5.example.com</small>"));
  // Path segment, icon, heading and description of each card. The order of this list matters,
  // since the loop below requires the cards to appear on the page in the same order.
  const std::vector<std::vector<std::string>> cards = {
      {"users", "people", "User Management", "Create, edit, and delete domain users"},
      {"groups", "diagram-3", "Group Management", "Manage security and distribution groups"},
      {"computers", "display", "Computer Management", "View and manage domain computers"},
      {"dns", "globe", "DNS Management", "Manage DNS zones and records"},
      {"gpo", "shield-check", "GPO Management", "Group Policy Object management"},
      {"policy", "shield-lock", "Password Policy", "Length, complexity, expiry, lockout and machine account quota"},
      {"health", "clipboard-pulse", "Health Check", "Diagnose DNS, FSMO, replication and security posture"},
      {"ous", "folder2-open", "OU Management", "Manage Organizational Units and move objects"},
  };
  std::size_t last = 0;
  for (const auto& c : cards) {
    // The card is written here with the line breaks and indentation of nested markup, then passed
    // through drop_indentation, because the rendered page has no leading blanks on these lines.
    // The line breaks themselves stay and must match.
    std::string card = "<a href=\"/servers/5/" + c[0] + "\" class=\"card h-100 hover-card text-decoration-none text-body\">\n"
                       "      <div class=\"card-body\">\n        <h5 class=\"card-title\"><i class=\"bi bi-" + c[1] +
                       " text-primary\"></i> " + c[2] + "</h5>\n        <p class=\"card-text small text-muted\">" + c[3] + "</p>";
    std::size_t at = out.find(drop_indentation(card));
    // This has to stop the test rather than just record a failure: npos is the largest
    // std::size_t, so it would pass the order check below and, once stored in last, make each
    // later card fail.
    ASSERT_NE(at, std::string::npos) << c[2];
    EXPECT_GT(at, last) << c[2];
    last = at;
  }
  EXPECT_EQ(count_of(out, "hover-card"), 8u + 1u);  // eight cards and the layout's style rule
}

TEST_F(ShellPages, SettingsRowsAndForms) {
  // A list of administrators and the signed-in name, with the names that must get a delete form,
  // written as they stand in its route, and whether the badge marks one row as the reader's own.
  struct Case {
    std::vector<std::string> admins;
    std::string actor;
    std::vector<std::string> deletable;
    bool you_badge;
  };
  // A delete form is offered for each name other than the actor's, provided the list holds more
  // than one. With admin and bob, the actor admin may delete only bob, while the actor Admin
  // matches neither and sees both. The last case shows that names are percent-encoded in the
  // route: a space becomes %20 and the at sign %40.
  const std::vector<Case> cases = {
      {{"admin"}, "admin", {}, true},
      {{"admin"}, "unknown", {}, false},             // one name: never a delete button
      {{"admin", "bob"}, "admin", {"bob"}, true},
      {{"admin", "bob"}, "Admin", {"admin", "bob"}, false},  // "you" is an exact match
      {{"a b", "x@y"}, "nobody", {"a%20b", "x%40y"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actor);
    Json ctx = Json::object();
    ctx["actor"] = c.actor;
    ctx["admins"] = c.admins;
    ctx["min_password_len"] = 8;
    std::string out = render("settings.html", ctx);
    EXPECT_EQ(has(out, "<span class=\"badge bg-primary\">you</span>"), c.you_badge);
    // The count catches surplus buttons, which the search for each expected route would miss; for
    // a single administrator it must be zero.
    EXPECT_EQ(count_of(out, "js-delete-admin\" data-admin="), c.deletable.size());
    for (const auto& d : c.deletable) EXPECT_TRUE(has(out, "action=\"/settings/admins/" + d + "/delete\"")) << d;
    EXPECT_TRUE(has(out, "Administrators <span class=\"badge bg-secondary\">" + std::to_string(c.admins.size()) + "</span>"));
    // Neither error nor done is set here, so no message box may be rendered.
    EXPECT_FALSE(has(out, "alert"));
  }
  Json ctx = Json::object();
  ctx["actor"] = "admin";
  ctx["admins"] = Json::array({"admin"});
  ctx["min_password_len"] = 8;
  // Both messages are set at once so that one render covers the two boxes and their different
  // styles.
  ctx["error"] = "Passwords do not match.";
  ctx["done"] = "Administrator added.";
  std::string out = render("settings.html", ctx);
  // The 8 passed as min_password_len has to reach the hint text as well as the minlength of the
  // password fields. The fragments from the page's script check that removal asks for confirmation
  // and can be cancelled.
  for (std::string_view part :
       {"<title>Settings - Dorvane</title>", "<li class=\"breadcrumb-item active\" aria-current=\"page\">Settings</li>",
        "<h2 class=\"mb-0\"><i class=\"bi bi-gear\"></i> Settings</h2>",
        "<div class=\"alert alert-danger\" role=\"alert\"><i class=\"bi bi-exclamation-triangle\"></i> Passwords do not match.</div>",
        "<div class=\"alert alert-success\" role=\"alert\"><i class=\"bi bi-check-circle\"></i> Administrator added.</div>",
        "<h5 class=\"card-title\">Change your password</h5>",
        "Signed in as <span class=\"fw-semibold\">admin</span>. Changing your password signs out your other sessions.",
        "<form method=\"post\" action=\"/settings/password\">",
        "name=\"current_password\" required autocomplete=\"current-password\"",
        "name=\"new_password\" required minlength=\"8\" autocomplete=\"new-password\"",
        "<div class=\"form-text\">At least 8 characters.</div>",
        "name=\"confirm_password\" required minlength=\"8\" autocomplete=\"new-password\"", ">Change password</button>",
        "Add an account so each person signs in as themselves and the audit log shows who made a change. Every "
        "administrator has full access.",
        "<form method=\"post\" action=\"/settings/admins/new\">", "name=\"username\" required maxlength=\"64\" autocomplete=\"off\"",
        "name=\"password\" required minlength=\"8\" autocomplete=\"new-password\"", ">Add administrator</button>",
        "'Remove administrator ' + name + '? They will be signed out immediately.'", "event.preventDefault()"})
    EXPECT_TRUE(has(out, part)) << part;
  // One column for the password form and one for the administrators.
  EXPECT_EQ(count_of(out, "class=\"col-lg-6\""), 2u);
}

}  // namespace
}  // namespace dorvane
