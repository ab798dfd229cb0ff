// The audit page over HTTP: order, limit, the server column, results, and escaping.
#include <gtest/gtest.h>

#include "support/app_process.hpp"
#include "support/html.hpp"
#include "support/http_client.hpp"

using namespace dorvane::test;

namespace {

// Drives the audit page over HTTP: each test starts its own app, signs in, and searches the HTML
// that /audit returns. Where rows are needed they are written straight into audit_log with SQL,
// which allows values such as a negative server id or an unknown result. Rows are then checked by
// position, so the order of insertion decides which index a row is found at. The helpers build the
// insert statements and count how often a text occurs in a page.
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // The search resumes behind the whole match, so overlapping matches count once: "aa" in "aaa"
  // gives 1. The needle must not be empty, or the position would never advance.
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

// The body rows of the audit table, one text per <tr>.
std::string insert_row(int64_t ts, const std::string& actor, const std::string& action, const std::string& target,
                       const std::string& server_id, const std::string& result, const std::string& detail) {
  // server_id and detail go in without quotes, so a caller passes NULL, a number, or a text with
  // its own quotes. The other texts are quoted here but not escaped, so they must hold no single
  // quote.
  return "INSERT INTO audit_log (ts, actor, action, target, server_id, result, detail) VALUES (" + std::to_string(ts) +
         ", '" + actor + "', '" + action + "', '" + target + "', " + server_id + ", '" + result + "', " + detail + ");";
}

TEST(AuditPage, EmptyLog) {
  RunningApp app;
  auto page = http_get(app.port(), "/audit", app.sign_in());
  EXPECT_EQ(page.status, 200);
  for (const char* text : {"<title>Audit Log - Dorvane</title>", "Most recent 500 actions, newest first",
                           "placeholder=\"Filter by actor, action, target\xE2\x80\xA6\"", "No actions recorded yet",
                           "href=\"/\"", "v0.3.1"})
    EXPECT_NE(page.body.find(text), std::string::npos) << text;
  // An empty log leaves out the table body altogether, not just its rows.
  EXPECT_EQ(page.body.find("<tbody>"), std::string::npos);
}

TEST(AuditPage, RowsNewestFirstWithTheirServerAndResult) {
  RunningApp app;
  std::string token = app.sign_in();
  // Only server 7 exists; the ids 42, -3 and 0 used below match no server.
  app.query("INSERT INTO servers (id, name, ldap_url, bind_dn, bind_password) VALUES (7, 'DC Seven', 'ldap://x', '', '')");
  // The page reverses this order: eve is rows[0], dave rows[1], carol rows[2], bob rows[3] and
  // alice rows[4]. Dave's ts of 0 would put him last if the page sorted by time, so his place also
  // shows that the id decides.
  app.query(insert_row(1700000000, "alice", "server.create", "DC Seven", "NULL", "failure", "'UNIQUE constraint failed'") +
            insert_row(1700000001, "bob", "server.update", "DC Seven", "7", "success", "NULL") +
            insert_row(1700000002, "carol", "server.delete", "42", "42", "success", "NULL") +
            insert_row(0, "dave", "user.create", "jdoe", "0", "weird", "''") +
            insert_row(1700000004, "<b>eve</b>", "user.delete", "<img src=x onerror=alert(1)>", "-3", "success",
                       "'<script>x</script>'"));
  auto page = http_get(app.port(), "/audit", token);
  auto rows = table_rows(page.body);
  ASSERT_EQ(rows.size(), 5u);
  // Newest (highest id) first.
  EXPECT_NE(rows[0].find("user.delete"), std::string::npos);
  EXPECT_NE(rows[4].find("server.create"), std::string::npos);

  // Escaped, never markup; a negative id still names its server by "#".
  EXPECT_NE(rows[0].find("&lt;b&gt;eve&lt;&#x2F;b&gt;"), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(rows[0].find("<div class=\"small text-danger\">&lt;script&gt;x&lt;&#x2F;script&gt;</div>"), std::string::npos);
  EXPECT_NE(rows[0].find("<td>#-3</td>"), std::string::npos);
  // Searches the whole page, since the raw markup must not turn up outside the row either.
  EXPECT_EQ(page.body.find("<img src=x"), std::string::npos);

  // ts 0 stays 0; server id 0 shows the dash; an empty detail shows nothing; anything but
  // "success" is a failure badge.
  EXPECT_NE(rows[1].find("data-ts=\"0\">0</td>"), std::string::npos) << rows[1];
  EXPECT_NE(rows[1].find("<td>—</td>"), std::string::npos);
  // The failure badge uses "bg-danger", so "text-danger" could only come from a detail block.
  EXPECT_EQ(rows[1].find("text-danger"), std::string::npos);
  EXPECT_NE(rows[1].find("badge bg-danger\">failure"), std::string::npos);

  // A deleted server shows "#" and its id; an existing one its current name.
  EXPECT_NE(rows[2].find("<td>#42</td>"), std::string::npos) << rows[2];
  EXPECT_NE(rows[2].find("badge bg-success\">success"), std::string::npos);
  EXPECT_NE(rows[3].find("<td>DC Seven</td>"), std::string::npos) << rows[3];
  // The log row keeps only the id 7; the new name must appear without any change to audit_log.
  app.query("UPDATE servers SET name = 'Renamed' WHERE id = 7");
  EXPECT_NE(table_rows(http_get(app.port(), "/audit", token).body)[3].find("<td>Renamed</td>"), std::string::npos);

  // No server id: the dash, and the failure's text in red under the target.
  EXPECT_NE(rows[4].find("data-ts=\"1700000000\">1700000000</td>"), std::string::npos);
  EXPECT_NE(rows[4].find("DC Seven<div class=\"small text-danger\">UNIQUE constraint failed</div>"), std::string::npos);
  EXPECT_NE(rows[4].find("<td>—</td>"), std::string::npos);
  EXPECT_NE(rows[4].find("<span class=\"font-monospace small\">server.create</span>"), std::string::npos);
}

TEST(AuditPage, ShowsTheNewest500) {
  RunningApp app;
  std::string token = app.sign_in();
  // Writes 501 rows, one more than the page shows. The "!" closes each target so that "row-1!"
  // does not also match "row-10!" or "row-100!".
  app.query(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
      "INSERT INTO audit_log (ts, actor, action, target, server_id, result, detail) "
      "SELECT i, 'a', 'server.create', 'row-' || i || '!', NULL, 'success', NULL FROM n");
  auto page = http_get(app.port(), "/audit", token);
  auto rows = table_rows(page.body);
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_NE(rows.front().find("row-501!"), std::string::npos);
  EXPECT_NE(rows.back().find("row-2!"), std::string::npos);
  EXPECT_EQ(page.body.find("row-1!"), std::string::npos);
  EXPECT_EQ(count(page.body, "<tr>"), 501u);  // the header row and 500
}

TEST(AuditPage, AnUnreadableLogShowsAsEmpty) {
  RunningApp app;
  std::string token = app.sign_in();
  // The row exists but its ts is text, so the page meets a value it cannot read as a number and
  // must still answer 200.
  app.query(insert_row(1, "a", "x.y", "t", "NULL", "success", "NULL") + "UPDATE audit_log SET ts = 'not a number';");
  auto page = http_get(app.port(), "/audit", token);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("No actions recorded yet"), std::string::npos);
}

// The scripts are only looked for as text, not run. The "ts > 0" guard is what keeps a ts of 0
// displayed as 0.
TEST(AuditPage, ScriptsForLocalTimeAndFiltering) {
  RunningApp app;
  auto page = http_get(app.port(), "/audit", app.sign_in());
  EXPECT_NE(page.body.find("new Date(ts * 1000).toLocaleString()"), std::string::npos);
  EXPECT_NE(page.body.find("if (ts > 0)"), std::string::npos);
  EXPECT_NE(page.body.find("row.textContent.toLowerCase().indexOf(needle)"), std::string::npos);
  EXPECT_NE(page.body.find("box.value.toLowerCase()"), std::string::npos);
}

}  // namespace
