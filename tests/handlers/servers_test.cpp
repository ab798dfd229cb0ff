// Registered servers over HTTP: the dashboard, the server page, create/edit/delete with their
// audit rows, and the bind password that never leaves the database in the clear.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "ldap/messages.hpp"
#include "secrets/secret_box.hpp"
#include "support/app_process.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/html.hpp"
#include "support/http_client.hpp"
#include "util/encoding.hpp"

using namespace dorvane::test;

namespace {

// The default password of each form, chosen so that finding it in a page or in the database can
// only mean that it leaked there in the clear.
const std::string kSecret = "Bind-S3cret!";

// The defaults make a complete registration, so a test sets only the fields it is about. One test
// fills this struct by position, and four of the fields are strings: reordering them would still
// compile and swap their values.
struct ServerFields {
  std::string name = "DC1", ldap_url = "ldap://127.0.0.2", bind_dn = "CN=Administrator,CN=Users,DC=example,DC=com",
              bind_password = kSecret;
  bool skip_tls = false;
};

// The four texts are sent even when empty, because the router answers 422 for a missing field.
// skip_tls is sent only when set, the way a browser leaves an unticked checkbox out of the form.
std::string server_form(const ServerFields& f) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"name", f.name}, {"ldap_url", f.ldap_url}, {"bind_dn", f.bind_dn}, {"bind_password", f.bind_password}};
  if (f.skip_tls) fields.emplace_back("skip_tls", "on");
  return form_body(fields);
}

// The same redirect also answers a failed insert and an edit of an id that does not exist, so it
// does not prove that anything was written. Callers check the tables or the audit rows for that.
void expect_home(const HttpAnswer& a) {
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header("location"), "/");
}

using Rows = std::vector<std::vector<std::optional<std::string>>>;
using Row = std::vector<std::optional<std::string>>;

// Ordering by id gives the rows in the order they were written. Tests pick columns by position: 1
// is the action, 3 the server id, 4 the result and 5 the detail.
Rows audit_rows(RunningApp& app) {
  return app.query("SELECT actor, action, target, server_id, result, detail FROM audit_log ORDER BY id");
}

// The key the app made for itself, to read what it stored.
dorvane::secrets::SecretBox app_box(RunningApp& app) {
  // The app must already have written its key file, because both the decoded text and the
  // resulting box are dereferenced without a check.
  std::ifstream in(app.dir() + "/dorvane.key");
  // Reading with >> stops at white space, so a line end after the key does not reach the base64
  // decoder.
  std::string text;
  in >> text;
  return *dorvane::secrets::SecretBox::from_key(*dorvane::base64_decode(text));
}

// Returns the column as stored, without opening it. The id must name an existing row, since the
// first row is taken directly; a NULL password would read as an empty text.
std::string stored_password(RunningApp& app, const std::string& id) {
  return app.query("SELECT bind_password FROM servers WHERE id = " + id)[0][0].value_or("");
}

TEST(Servers, EmptyDashboard) {
  RunningApp app;
  auto page = http_get(app.port(), "/", app.sign_in());
  EXPECT_EQ(page.status, 200);
  // The form for adding a server is expected even though the list is empty. The version shown in
  // the page is among the texts, so this line changes with it.
  for (const char* text : {"<title>Dashboard - Dorvane</title>", "DC Servers", "No servers configured yet",
                           "Click <strong>Add Server</strong> to connect your first Samba DC.", "Add DC Server",
                           "action=\"/servers/new\"", "placeholder=\"e.g. DC1\"", "placeholder=\"ldap://192.168.1.1\"",
                           "data-bs-target=\"#addServerModal\"", "v0.3.1"})
    EXPECT_NE(page.body.find(text), std::string::npos) << text;
}

// One server goes through each kind of edit and is then deleted. The variable sealed holds the
// last stored password text, so a step can tell a password that was kept from one that was saved
// again.
TEST(Servers, CreateEditDeleteRoundTrip) {
  RunningApp app;
  std::string token = app.sign_in();
  ServerFields f;
  expect_home(http_post_form(app.port(), "/servers/new", server_form(f), token));
  auto rows = app.query("SELECT id, name, ldap_url, bind_dn, skip_tls FROM servers");
  ASSERT_EQ(rows.size(), 1u);
  std::string id = *rows[0][0];
  EXPECT_EQ(rows[0], (Row{id, "DC1", "ldap://127.0.0.2", f.bind_dn, "0"}));
  std::string sealed = stored_password(app, id);
  EXPECT_NE(sealed, kSecret);
  // A backward search that starts at position 0 can match only there, so this tests that the text
  // begins with the prefix.
  EXPECT_EQ(sealed.rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(app_box(app).open(sealed).value(), kSecret);

  // An empty password keeps the stored one untouched, also while the box stays ticked.
  f.name = "DC1-renamed";
  f.bind_password = "";
  expect_home(http_post_form(app.port(), "/servers/" + id + "/edit", server_form(f), token));
  EXPECT_EQ(app.query("SELECT name, skip_tls FROM servers")[0], (Row{"DC1-renamed", "0"}));
  EXPECT_EQ(stored_password(app, id), sealed);
  // Ticking the box sets skip_tls (with the password typed again, as ticking it asks).
  f.skip_tls = true;
  f.bind_password = kSecret;
  expect_home(http_post_form(app.port(), "/servers/" + id + "/edit", server_form(f), token));
  EXPECT_EQ(app.query("SELECT name, skip_tls FROM servers")[0], (Row{"DC1-renamed", "1"}));
  // The password was typed again, so the stored text is read afresh before the next step compares
  // against it.
  sealed = stored_password(app, id);
  EXPECT_EQ(app_box(app).open(sealed).value(), kSecret);
  // The box was already ticked in the stored row, so an empty password is accepted this time. Only
  // going from unticked to ticked asks for it again.
  f.bind_password = "";
  expect_home(http_post_form(app.port(), "/servers/" + id + "/edit", server_form(f), token));
  EXPECT_EQ(app.query("SELECT name, skip_tls FROM servers")[0], (Row{"DC1-renamed", "1"}));
  EXPECT_EQ(stored_password(app, id), sealed);

  // Unticking clears it; a single blank is a typed password.
  f.skip_tls = false;
  f.bind_password = " ";
  expect_home(http_post_form(app.port(), "/servers/" + id + "/edit", server_form(f), token));
  EXPECT_EQ(app.query("SELECT skip_tls FROM servers")[0][0], "0");
  // The blank must not be trimmed to an empty text, which would have meant keeping the old
  // password.
  EXPECT_NE(stored_password(app, id), sealed);
  EXPECT_EQ(app_box(app).open(stored_password(app, id)).value(), " ");

  expect_home(http_post_form(app.port(), "/servers/" + id + "/delete", "", token));
  EXPECT_EQ(app.query("SELECT COUNT(*) FROM servers")[0][0], "0");
  // Deleting again deletes nothing and still counts as success; so does editing a lost id.
  expect_home(http_post_form(app.port(), "/servers/" + id + "/delete", "", token));
  expect_home(http_post_form(app.port(), "/servers/999/edit", server_form(f), token));
  expect_home(http_post_form(app.port(), "/servers/-5/delete", "", token));
  // The rows are one create, the four edits above, the two deletes of the same id, then the edit
  // of 999 and the delete of -5. A create has no server id, and an update names the server from
  // the submitted form, whereas a delete has only the id and uses it as the target too.
  EXPECT_EQ(audit_rows(app), (Rows{
                                 {"admin", "server.create", "DC1", std::nullopt, "success", std::nullopt},
                                 {"admin", "server.update", "DC1-renamed", id, "success", std::nullopt},
                                 {"admin", "server.update", "DC1-renamed", id, "success", std::nullopt},
                                 {"admin", "server.update", "DC1-renamed", id, "success", std::nullopt},
                                 {"admin", "server.update", "DC1-renamed", id, "success", std::nullopt},
                                 {"admin", "server.delete", id, id, "success", std::nullopt},
                                 {"admin", "server.delete", id, id, "success", std::nullopt},
                                 {"admin", "server.update", "DC1-renamed", "999", "success", std::nullopt},
                                 {"admin", "server.delete", "-5", "-5", "success", std::nullopt},
                             }));
  // Editing an id that does not exist must not insert a server under it.
  EXPECT_EQ(app.query("SELECT COUNT(*) FROM servers")[0][0], "0");
}

TEST(Servers, FormsAreTakenAsTheyCome) {
  RunningApp app;
  std::string token = app.sign_in();
  // Empty texts and untrimmed values are stored; any value of skip_tls means ticked.
  expect_home(http_post_form(app.port(), "/servers/new", "name=+x+&ldap_url=&bind_dn=&bind_password=&skip_tls=", token));
  // The plus signs in the form body decode to blanks, so the stored name is an x with a blank on
  // either side.
  EXPECT_EQ(app.query("SELECT name, ldap_url, bind_dn, skip_tls FROM servers")[0], (Row{" x ", "", "", "1"}));
  // The router refuses a missing or repeated field, with no audit row.
  EXPECT_EQ(http_post_form(app.port(), "/servers/new", "name=a&ldap_url=b&bind_password=c", token).status, 422);
  // The form is complete except that name appears twice, so the repetition alone causes the 422.
  EXPECT_EQ(http_post_form(app.port(), "/servers/new", server_form(ServerFields()) + "&name=again", token).status, 422);
  // An id that is not a number is refused with 400, unlike a negative number, which is handled as
  // an id that matches nothing.
  EXPECT_EQ(http_post_form(app.port(), "/servers/x/delete", "", token).status, 400);
  // The single row belongs to the first, accepted create. The three refused requests added none.
  EXPECT_EQ(app.query("SELECT COUNT(*) FROM audit_log")[0][0], "1");
}

TEST(Servers, DashboardListsByNameAndNoPageShowsThePassword) {
  RunningApp app;
  std::string token = app.sign_in();
  // The names are created out of order and differ in case, so neither creation order nor a sort
  // that ignores case gives the expected list. One holds markup, to check escaping.
  for (const char* name : {"beta", "alpha", "Zeta", "Alpha", "<b>bold</b>"}) {
    ServerFields f;
    f.name = name;
    f.ldap_url = "ldaps://dc1.example.com";  // the TLS badges belong to ldaps
    // Only beta skips the certificate checks, so the one dashboard has to show both TLS badges.
    f.skip_tls = std::string(name) == "beta";
    expect_home(http_post_form(app.port(), "/servers/new", server_form(f), token));
  }
  auto page = http_get(app.port(), "/", token);
  ASSERT_EQ(page.status, 200);
  std::vector<size_t> at;
  // The titles are listed in byte order: the less-than sign, then capitals, then small letters, so
  // Zeta comes before alpha. The icon in front and the closing tag behind tie each match to a
  // whole card heading.
  for (const char* title : {"&lt;b&gt;bold&lt;&#x2F;b&gt;</h5>", "Alpha</h5>", "Zeta</h5>", "alpha</h5>", "beta</h5>"}) {
    at.push_back(page.body.find(std::string("<i class=\"bi bi-server\"></i> ") + title));
    EXPECT_NE(at.back(), std::string::npos) << title;
  }
  // Rising positions prove the order of the cards. A missing title could slip through here, since
  // npos is the largest value, which is why each position is also checked inside the loop.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_EQ(page.body.find("<b>bold</b>"), std::string::npos);
  EXPECT_NE(page.body.find("TLS Disabled"), std::string::npos);
  EXPECT_NE(page.body.find("TLS Enabled"), std::string::npos);
  EXPECT_EQ(page.body.find(kSecret), std::string::npos);
  // The sealed form must not reach the page either, so its prefix is searched for as well as the
  // clear text.
  EXPECT_EQ(page.body.find("enc:v1:"), std::string::npos);

  auto ids = app.query("SELECT id FROM servers ORDER BY id");
  // The edit and delete dialogs carry the server's id in their element ids and actions. If two
  // cards shared one, a button could open the dialog of another server.
  for (const auto& r : ids) {
    std::string id = *r[0];
    for (const std::string& text :
         {"id=\"editServerModal" + id + "\"", "data-bs-target=\"#editServerModal" + id + "\"",
          "id=\"deleteServerModal" + id + "\"", "action=\"/servers/" + id + "/edit\"", "action=\"/servers/" + id + "/delete\"",
          "href=\"/servers/" + id + "\""})
      EXPECT_NE(page.body.find(text), std::string::npos) << text;
    auto detail = http_get(app.port(), "/servers/" + id, token);
    EXPECT_EQ(detail.status, 200);
    EXPECT_EQ(detail.body.find(kSecret), std::string::npos);
    EXPECT_EQ(detail.body.find("enc:v1:"), std::string::npos);
  }
  EXPECT_EQ(http_get(app.port(), "/audit", token).body.find(kSecret), std::string::npos);
}

TEST(Servers, TheServerPage) {
  RunningApp app;
  std::string token = app.sign_in();
  ServerFields f;
  // The ampersand must arrive escaped in the page title, and the slashes of the URL are escaped as
  // well.
  f.name = "Main & DC";
  expect_home(http_post_form(app.port(), "/servers/new", server_form(f), token));
  std::string id = *app.query("SELECT id FROM servers")[0][0];
  auto page = http_get(app.port(), "/servers/" + id, token);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Main &amp; DC - Dorvane</title>"), std::string::npos);
  EXPECT_NE(page.body.find("ldap:&#x2F;&#x2F;127.0.0.2"), std::string::npos);
  const std::vector<std::pair<std::string, std::string>> links = {
      {"users", "User Management"},       {"groups", "Group Management"}, {"computers", "Computer Management"},
      {"dns", "DNS Management"},          {"gpo", "GPO Management"},      {"policy", "Password Policy"},
      {"health", "Health Check"},         {"ous", "OU Management"}};
  // Holds the position of the previous link, so the loop also checks that the links appear in the
  // order listed. The title is searched from its own link onwards, which keeps an earlier mention
  // from counting.
  size_t last = 0;
  for (const auto& [path, title] : links) {
    size_t p = page.body.find("href=\"/servers/" + id + "/" + path + "\"");
    // This has to be an ASSERT, because the position is used as the start of the next search.
    ASSERT_NE(p, std::string::npos) << path;
    EXPECT_GT(p, last);
    EXPECT_NE(page.body.find(title, p), std::string::npos);
    last = p;
  }
  // An unknown, a negative and a zero id all lead back to the dashboard instead of to an error
  // page.
  for (const char* missing : {"999", "-1", "0"}) {
    auto a = http_get(app.port(), std::string("/servers/") + missing, token);
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.header("location"), "/");
  }
}

// The badge names how the URL connects; only ldaps with certificate checks says TLS is on
// and verified.
TEST(Servers, TheBadgeSaysHowTheServerIsReached) {
  // The full set of badge texts. Each page is checked against all of them, so it must show the
  // expected one and none of the other four.
  const std::vector<std::string> badges = {"TLS Enabled", "TLS Disabled", "Not Encrypted", "Local Socket",
                                           "Unknown Connection"};
  struct Case {
    std::string url;
    bool skip_tls;
    std::string badge;
  };
  // The scheme decides, not the port: ldap on 636 is still "Not Encrypted". A leading blank and
  // capitals in the scheme make no difference. skip_tls changes the badge for ldaps only, so the
  // plain and socket URLs appear with it both on and off.
  const std::vector<Case> cases = {
      {"ldaps://dc1.example.com", false, "TLS Enabled"},
      {" LDAPS://dc1.example.com:3269", false, "TLS Enabled"},
      {"ldaps://dc1.example.com", true, "TLS Disabled"},
      {"ldap://127.0.0.2", false, "Not Encrypted"},
      {"ldap://127.0.0.2:636", true, "Not Encrypted"},
      {"ldapi://%2Fvar%2Flib%2Fsamba%2Fldapi", false, "Local Socket"},
      {"ldapi://%2Fvar%2Flib%2Fsamba%2Fldapi", true, "Local Socket"},
      {"https://dc1.example.com", false, "Unknown Connection"},
      {"dc1.example.com", false, "Unknown Connection"},
  };
  RunningApp app;
  std::string token = app.sign_in();
  std::map<std::string, size_t> expected_on_dashboard;
  size_t number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ServerFields f;
    f.name = "badge-" + std::to_string(++number);
    f.ldap_url = c.url;
    f.skip_tls = c.skip_tls;
    expect_home(http_post_form(app.port(), "/servers/new", server_form(f), token));
    // No server is deleted in this test, so the highest id is the one just created.
    std::string id = *app.query("SELECT MAX(id) FROM servers")[0][0];
    auto page = http_get(app.port(), "/servers/" + id, token);
    ASSERT_EQ(page.status, 200);
    for (const auto& b : badges) EXPECT_EQ(page.body.find("</i> " + b + "</span>") != std::string::npos, b == c.badge) << b;
    ++expected_on_dashboard[c.badge];
  }
  auto dashboard = http_get(app.port(), "/", token);
  for (const auto& b : badges) {
    size_t n = 0;
    // Counts matches by searching again from one past the last hit. Over the nine cases the
    // dashboard must show "TLS Disabled" once and each of the other badges twice.
    for (size_t p = dashboard.body.find("</i> " + b + "</span>"); p != std::string::npos;
         p = dashboard.body.find("</i> " + b + "</span>", p + 1))
      ++n;
    EXPECT_EQ(n, expected_on_dashboard[b]) << b;
  }
}

// Keeping the stored bind password is refused when the edit points it at another URL or bind
// DN, or turns certificate checks off: nothing is written, the dashboard says why, and the
// audit row is a failure.
TEST(Servers, AnEditThatMovesTheKeptPasswordIsRefused) {
  // The same text is expected in the dashboard's alert and in the detail of the audit row.
  const std::string refusal =
    "Enter the bind password again when the URL or bind DN changes or certificate checks are turned off";
  // Both skip_tls values default to true, so in the cases that leave them out the checks do not
  // change and the URL, the bind DN and the password alone decide the outcome.
  struct Case {
    std::string what;
    std::string ldap_url, bind_dn, bind_password;
    bool refused;
    bool stored_skip_tls = true, skip_tls = true;  // checks off before and after the edit
  };
  // Supplies the unchanged values for the cases, so "neither changed" really sends what was
  // registered. Its skip_tls is not used as it stands; each case sets its own before registering.
  const ServerFields stored;
  // With an empty password, a new URL, a new bind DN or turning checks off is each enough for a
  // refusal. Turning checks on is allowed by itself but does not excuse a changed URL. A typed
  // password lifts the refusal in each case that has one.
  const std::vector<Case> cases = {
      {"URL changed, password empty", "ldap://attacker.example", stored.bind_dn, "", true},
      {"bind DN changed, password empty", stored.ldap_url, "CN=Someone,CN=Users,DC=example,DC=com", "", true},
      {"both changed, password empty", "ldaps://other", "CN=Other", "", true},
      {"neither changed, password empty", stored.ldap_url, stored.bind_dn, "", false},
      {"URL changed, password typed", "ldaps://moved.example.com", stored.bind_dn, "New-S3cret", false},
      {"bind DN changed, password typed", stored.ldap_url, "CN=Svc,CN=Users,DC=example,DC=com", "New-S3cret", false},
      {"checks turned off, password empty", stored.ldap_url, stored.bind_dn, "", true, false, true},
      {"checks turned off and URL changed, password empty", "ldaps://other", stored.bind_dn, "", true, false, true},
      {"checks turned off, password typed", stored.ldap_url, stored.bind_dn, "New-S3cret", false, false, true},
      {"checks turned on, password empty", stored.ldap_url, stored.bind_dn, "", false, true, false},
      {"checks stay on, password empty", stored.ldap_url, stored.bind_dn, "", false, false, false},
      {"checks turned on and URL changed, password empty", "ldaps://other", stored.bind_dn, "", true, true, false},
  };
  RunningApp app;
  std::string token = app.sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both tables are emptied so that each case ends with exactly two audit rows, the create at
    // index 0 and the edit at index 1.
    app.query("DELETE FROM servers; DELETE FROM audit_log");
    ServerFields registered = stored;
    registered.skip_tls = c.stored_skip_tls;
    expect_home(http_post_form(app.port(), "/servers/new", server_form(registered), token));
    std::string id = *app.query("SELECT id FROM servers")[0][0];
    const std::string select = "SELECT name, ldap_url, bind_dn, bind_password, skip_tls FROM servers";
    // The snapshot includes the sealed password and the name, so comparing it later shows that a
    // refused edit changed none of these columns, not even the harmless rename.
    Rows before = app.query(select);

    ServerFields edit{"Renamed", c.ldap_url, c.bind_dn, c.bind_password, c.skip_tls};
    auto answer = http_post_form(app.port(), "/servers/" + id + "/edit", server_form(edit), token);
    Rows audit = audit_rows(app);
    ASSERT_EQ(audit.size(), 2u);
    if (c.refused) {
      // A refusal answers with the dashboard itself and status 200, because a redirect would lose
      // the message.
      EXPECT_EQ(answer.status, 200);
      EXPECT_NE(answer.body.find("<div class=\"alert alert-danger\" role=\"alert\"><i class=\"bi bi-exclamation-triangle\"></i> " +
                                 refusal + "</div>"),
                std::string::npos);
      EXPECT_NE(answer.body.find("DC Servers"), std::string::npos);  // the dashboard, with its cards
      EXPECT_NE(answer.body.find("DC1</h5>"), std::string::npos);
      EXPECT_EQ(app.query(select), before);
      // The audit row names the server as submitted, "Renamed", although that name was never
      // stored.
      EXPECT_EQ(audit[1], (Row{"admin", "server.update", "Renamed", id, "failure", refusal}));
    } else {
      expect_home(answer);
      Row after = app.query(select)[0];
      EXPECT_EQ(after[0], "Renamed");
      EXPECT_EQ(after[1], c.ldap_url);
      EXPECT_EQ(after[2], c.bind_dn);
      // An empty password in the form means that the registered one must still open from the
      // stored text; otherwise the typed one must.
      EXPECT_EQ(app_box(app).open(after[3].value_or("")).value(), c.bind_password.empty() ? kSecret : c.bind_password);
      EXPECT_EQ(after[4], c.skip_tls ? "1" : "0");
      EXPECT_EQ(audit[1], (Row{"admin", "server.update", "Renamed", id, "success", std::nullopt}));
    }
  }
  // A plain dashboard shows no message.
  EXPECT_EQ(http_get(app.port(), "/", token).body.find("alert-danger"), std::string::npos);
}

// A directory server that accepts and never answers, or answers without end: the server's
// pages answer with the deadline's or the bound's text instead of hanging, and the connection
// is dropped. (The deadlines and bounds are lowered through the environment for the test.)
TEST(Servers, ADirectoryThatNeverAnswersFailsThePageAtTheDeadline) {
  FakeLdapServer silent{FakeLdapServer::NeverAnswers{}};
  // The search with an empty DN asks for the root entry and gets a naming context, so the app can
  // go on to its real search. Any other search gets 50 entries, which is enough to pass the limit
  // of 20 set below.
  FakeLdapServer endless([](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == dorvane::ldap::op::kSearchRequest) {
      if (req.dn.empty()) {
        s.entry(req.id, "", {{"defaultNamingContext", {"DC=endless,DC=test"}}});
      } else {
        for (int i = 0; i < 50; ++i) s.entry(req.id, "CN=u" + std::to_string(i) + ",DC=endless,DC=test", {});
      }
    }
    s.answer(req);
  });
  RunningApp app({{"DORVANE_LDAP_CONNECT_TIMEOUT_MS", "300"},
                  {"DORVANE_LDAP_OPERATION_TIMEOUT_MS", "300"},
                  {"DORVANE_LDAP_MAX_SEARCH_ENTRIES", "20"}});
  std::string token = app.sign_in();
  const std::string port = std::to_string(silent.port());
  struct Case {
    std::string what, url, alert;
  };
  // The first two cases use the same silent server but fail at different stages. With ldap the
  // connection is made and the bind then waits, so the operation timeout applies; with ldaps the
  // handshake is still part of connecting, so the connect timeout applies. The two messages tell
  // them apart.
  const std::vector<Case> cases = {
      {"the bind is never answered", "ldap://127.0.0.1:" + port,
       "Bind failed: timed out: no answer from the directory server within 300 ms"},
      {"the TLS handshake is never answered", "ldaps://127.0.0.1:" + port,
       "Connection failed: timed out: no connection to the directory server within 300 ms"},
      {"the search answers without end", endless.url(), "search answer too large: more than 20 entries and references"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerFields f;
    f.name = c.what;
    f.ldap_url = c.url;
    f.skip_tls = true;
    expect_home(http_post_form(app.port(), "/servers/new", server_form(f), token));
    std::string id = *app.query("SELECT MAX(id) FROM servers")[0][0];
    auto page = http_get(app.port(), "/servers/" + id + "/users", token);
    // A directory failure is shown as text inside the page, so the status stays 200.
    EXPECT_EQ(page.status, 200);
    // The page escapes the alert, so the expected text has to be escaped the same way before the
    // search.
    EXPECT_NE(page.body.find(html_escape(c.alert)), std::string::npos) << page.body;
  }
  // Every connection to the silent server was dropped, and the log says why.
  EXPECT_EQ(silent.connections(), 2);
  EXPECT_TRUE(silent.wait_closed(2));
  EXPECT_TRUE(endless.wait_closed(1));
  std::string out = app.stdout_text();
  EXPECT_NE(out.find("LDAP connection error: timed out: no answer from the directory server within 300 ms"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("LDAP connection error: search answer too large"), std::string::npos) << out;
}

TEST(Servers, APlainPasswordFromBeforeStillReadsAndIsSealedOnTheNextSave) {
  RunningApp app;
  std::string token = app.sign_in();
  // Writing the row directly bypasses the app's sealing, which is how a clear text password gets
  // into the table here. The id is fixed at 3 so that the edit below can address it.
  app.query("INSERT INTO servers (id, name, ldap_url, bind_dn, bind_password, skip_tls) VALUES (3, 'old', 'ldap://x', 'cn=a', 'legacy-pw', 0)");
  auto page = http_get(app.port(), "/", token);
  EXPECT_NE(page.body.find("old</h5>"), std::string::npos);
  EXPECT_EQ(page.body.find("legacy-pw"), std::string::npos);
  // Text without the sealed prefix is returned by open unchanged, which is what keeps such a row
  // usable before it is saved again.
  EXPECT_EQ(app_box(app).open("legacy-pw").value(), "legacy-pw");
  ServerFields f;
  f.name = "old";
  f.ldap_url = "ldap://x";  // the same target: the stored password may be kept
  f.bind_dn = "cn=a";
  f.bind_password = "";  // keep it
  expect_home(http_post_form(app.port(), "/servers/3/edit", server_form(f), token));
  std::string now_stored = stored_password(app, "3");
  // Keeping a password leaves an already sealed text as it was, but a clear one is sealed during
  // the same kind of save, and it must still open to the old value.
  EXPECT_EQ(now_stored.rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(app_box(app).open(now_stored).value(), "legacy-pw");
}

TEST(Servers, FailuresAreAuditedAndStillRedirect) {
  RunningApp app;
  std::string token = app.sign_in();
  // The trigger makes each insert into servers fail with a known message, while audit_log stays
  // writable, so the failure itself can be recorded and the message found again.
  app.query("CREATE TRIGGER refuse BEFORE INSERT ON servers BEGIN SELECT RAISE(FAIL, 'no room for servers'); END");
  expect_home(http_post_form(app.port(), "/servers/new", server_form(ServerFields()), token));
  auto rows = audit_rows(app);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "server.create");
  EXPECT_EQ(rows[0][3], std::nullopt);
  EXPECT_EQ(rows[0][4], "failure");
  EXPECT_NE(rows[0][5].value_or("").find("no room for servers"), std::string::npos);
  auto page = http_get(app.port(), "/audit", token);
  // The database's own message is carried through to the audit page, not replaced by a general
  // one.
  EXPECT_NE(page.body.find("no room for servers</div>"), std::string::npos);
  EXPECT_NE(page.body.find("<td>—</td>"), std::string::npos);
  // A dashboard whose query fails shows no servers, without a message.
  app.query("DROP TRIGGER refuse; INSERT INTO servers (name, ldap_url, bind_dn, bind_password, skip_tls) VALUES ('x', '', '', '', 'not a bool')");
  // The trigger had to be dropped first, or it would have refused this row too. The text in
  // skip_tls cannot be read as a bool, so the listing fails and the page looks the same as one
  // with no servers.
  EXPECT_NE(http_get(app.port(), "/", token).body.find("No servers configured yet"), std::string::npos);
}

TEST(Servers, ALostAuditRowIsLoggedAtError) {
  RunningApp app;
  std::string token = app.sign_in();
  // With the table gone, the audit write fails while the insert into servers still works.
  app.query("DROP TABLE audit_log");
  expect_home(http_post_form(app.port(), "/servers/new", server_form(ServerFields()), token));
  // The server is kept and the browser is redirected as usual: losing the audit row does not undo
  // the action it describes.
  EXPECT_EQ(app.query("SELECT COUNT(*) FROM servers")[0][0], "1");
  // The log is then the only trace of the lost row, so it must name both the action and the
  // database's reason.
  std::string out = app.stdout_text();
  EXPECT_NE(out.find("Dorvane::audit"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to write the audit row for server.create: "), std::string::npos) << out;
  EXPECT_NE(out.find("no such table: audit_log"), std::string::npos) << out;
}

}  // namespace
