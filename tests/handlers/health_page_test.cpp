// The health page through a running app: an unknown server, an unreachable directory, a run whose
// connection ends part way, and the report of the test DC.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/directory_app.hpp"
#include "support/directory_page_test.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/loopback.hpp"
#include "support/scripted_directory.hpp"
#include "support/testdc.hpp"

namespace dorvane::pages {
namespace {

using test::DirectoryApp;
using test::RunningApp;
using test::directory_pages::scripted_dc;

// The number shown in the count card with that element id; -1 when there is none.
int count_card(const std::string& page, const std::string& id) {
  const std::string open = "id=\"" + id + "\">";
  auto p = page.find(open);
  if (p == std::string::npos) return -1;
  return std::stoi(page.substr(p + open.size()));
}

// The data-status of each check row, in page order.
std::vector<std::string> row_statuses(const std::string& page) {
  std::vector<std::string> out;
  const std::string marker = "class=\"list-group-item health-check\" data-status=\"";
  for (auto p = page.find(marker); p != std::string::npos; p = page.find(marker, p + 1)) {
    const auto start = p + marker.size();
    out.push_back(page.substr(start, page.find('"', start) - start));
  }
  return out;
}

// The row of one check, from its element id to the next row.
std::string row_of(const std::string& page, const std::string& id) {
  auto p = page.find("id=\"check-" + id + "\"");
  if (p == std::string::npos) return {};
  auto end = page.find("class=\"list-group-item health-check\"", p);
  return page.substr(p, end == std::string::npos ? std::string::npos : end - p);
}

TEST(HealthPage, AServerThatDoesNotExistGoesHome) {
  test::FakeLdapServer server;
  DirectoryApp app(std::make_unique<RunningApp>(), scripted_dc(), server.url(), false);
  auto r = app.get("/servers/" + std::to_string(app.server_id() + 100) + "/health");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), "/");
  EXPECT_EQ(server.connections(), 0);
}

TEST(HealthPage, AnUnreachableDirectoryShowsTheAlertAndNoReport) {
  const std::string url = "ldap://127.0.0.1:" + std::to_string(test::free_port());
  DirectoryApp app(std::make_unique<RunningApp>(), scripted_dc(), url, false);
  auto mark = app.audit_mark();
  auto page = app.get(app.base() + "/health");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Health Check - test dc - Dorvane</title>"), std::string::npos);
  EXPECT_NE(page.body.find("Could not reach the directory"), std::string::npos);
  EXPECT_NE(page.body.find("Connection failed: "), std::string::npos);
  EXPECT_NE(page.body.find("id=\"health-subtitle\">ldap:&#x2F;&#x2F;127.0.0.1:"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"" + app.base() + "/health\""), std::string::npos);  // Re-run
  EXPECT_EQ(count_card(page.body, "count-fail"), -1);
  EXPECT_EQ(page.body.find("data-filter="), std::string::npos);
  EXPECT_TRUE(row_statuses(page.body).empty());
  EXPECT_TRUE(app.audit_since(mark).empty());
}

// The run's connection ends when an answer passes the bound set through the environment: the
// page still shows the fourteen rows, each check after the end skipped with the failure's text,
// and nothing is sent after the answer that ended it.
TEST(HealthPage, AReportWhoseConnectionEndsSkipsTheRestWithTheFailure) {
  const std::string base = "DC=example,DC=test";
  test::FakeLdapServer server(test::dc_of(base, [&](const test::FakeRequest& req, test::FakeLdapSession& s) {
    if (req.op == ldap::op::kSearchRequest && req.scope == 2) {
      for (int i = 0; i < 50; ++i) s.entry(req.id, "CN=n" + std::to_string(i) + "," + req.dn, {});
    }
    s.answer(req);
  }));
  DirectoryApp app(std::make_unique<RunningApp>(std::map<std::string, std::optional<std::string>>{
                       {"DORVANE_LDAP_MAX_SEARCH_ENTRIES", "20"}}),
                   scripted_dc(), server.url(), false);
  auto page = app.get(app.base() + "/health");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(row_statuses(page.body).size(), 14u);
  const std::string skipped =
      "Not checked: the directory connection ended (search answer too large: more than 20 entries and references)";
  size_t rows = 0;
  for (auto p = page.body.find(skipped); p != std::string::npos; p = page.body.find(skipped, p + 1)) ++rows;
  EXPECT_GE(rows, 10u);  // every check after the DC discovery but the LDAPS probe, which has a socket of its own
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().scope, 2) << "a request was sent after the answer that ended the connection";
}

TEST(HealthPage, TheTestDcReportHasFourteenRowsAndCountsThatAddUp) {
  DORVANE_REQUIRE_TESTDC(dc);
  DirectoryApp app(std::make_unique<RunningApp>(), dc, dc.ldaps_url);
  auto mark = app.audit_mark();
  auto page = app.get(app.base() + "/health");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("Could not reach the directory"), std::string::npos);
  EXPECT_NE(page.body.find("id=\"health-subtitle\">" + dc.dns_domain + " — completed in "), std::string::npos);
  EXPECT_NE(page.body.find("Base DN <code class=\"font-monospace\">" + dc.base_dn + "</code>"), std::string::npos);
  const auto statuses = row_statuses(page.body);
  ASSERT_EQ(statuses.size(), 14u);
  const int fail = count_card(page.body, "count-fail"), warn = count_card(page.body, "count-warn"),
            pass = count_card(page.body, "count-pass"), skip = count_card(page.body, "count-skip");
  EXPECT_EQ(fail + warn + pass + skip, 14);
  for (const auto& [word, n] : {std::pair{"fail", fail}, {"warn", warn}, {"pass", pass}, {"skip", skip}})
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), word), n) << word;
  // Checks 1-4 and 6 on the single DC (5 reads DNS data that the domain-state tests change).
  EXPECT_EQ(statuses[0], "pass");
  EXPECT_EQ(statuses[1], "warn");
  EXPECT_EQ(statuses[2], "pass");
  EXPECT_EQ(statuses[3], "skip");
  EXPECT_EQ(statuses[5], "pass");
  const std::string inventory = row_of(page.body, "dc_inventory");
  EXPECT_NE(inventory.find("Single domain controller — no redundancy"), std::string::npos);
  EXPECT_NE(inventory.find("<i class=\"bi bi-tools\"></i>"), std::string::npos);  // its advice
  EXPECT_NE(row_of(page.body, "clock_skew").find("<li class=\"small font-monospace\">DC clock is "), std::string::npos);
  EXPECT_TRUE(app.audit_since(mark).empty());  // a report changes nothing and writes no audit row
}

}  // namespace
}  // namespace dorvane::pages
