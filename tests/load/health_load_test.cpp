// The health page under load, on the load tests' own DC: 8 clients for 10 s get every report
// whole (fourteen checks, LDAPS reachable), and afterwards no LDAP connection, no certificate
// probe socket and no other descriptor outlives its request.
#include <gtest/gtest.h>

#include <string>

#include "load/load_tools.hpp"
#include "support/directory_app.hpp"

using namespace std::chrono_literals;
using dorvane::test::DirectoryApp;
using dorvane::test::RunningApp;

namespace {

int check_rows(const std::string& page) {
  int n = 0;
  for (size_t at = page.find("health-check\""); at != std::string::npos; at = page.find("health-check\"", at + 1)) ++n;
  return n;
}

bool ldaps_passed(const std::string& page) {
  return page.find("data-status=\"pass\" id=\"check-ldaps\"") != std::string::npos;
}

TEST(HealthPageLoad, EightClientsForTenSecondsGetEveryReportWholeAndLeaveNothingOpen) {
  dorvane::test::TestDc dc;
  std::string why;
  if (!load::start_load_dc(&dc, &why)) GTEST_SKIP() << why;
  DirectoryApp app(std::make_unique<RunningApp>(), dc, dc.ldaps_url);
  const pid_t pid = load::pid_in_dir(app.app().dir());
  ASSERT_GT(pid, 0) << "no dorvane process runs in " << app.app().dir();
  const std::string path = app.base() + "/health";

  auto first = app.get(path);
  ASSERT_EQ(first.status, 200);
  auto alert = load::alert_text(first.body);
  ASSERT_FALSE(alert) << *alert;
  ASSERT_EQ(check_rows(first.body), 14);
  ASSERT_TRUE(ldaps_passed(first.body)) << "the load DC's LDAPS check does not pass";
  ASSERT_TRUE(load::eventually([&] { return load::at_rest(pid); }, 10s)) << "connections still open after the first page";
  const load::FdCensus baseline = load::fd_census(pid);

  // Every report whole: fourteen checks, and the certificate probe done (under load as well).
  load::Load run(app.app().port(), path, app.cookie(), 8, 0ms,
                 [](const std::string& body) { return check_rows(body) == 14 && ldaps_passed(body); });
  std::this_thread::sleep_for(10s);
  auto outcomes = run.finish();

  ASSERT_GE(outcomes.size(), 8u);
  int failed = 0;
  for (const auto& o : outcomes) {
    if (o.status == 200 && !o.alert && o.body_ok) continue;
    if (++failed <= 5)
      ADD_FAILURE() << "request at " << o.start_ms << " ms: status " << o.status << ", error: " << o.alert.value_or("(none)")
                    << (o.body_ok ? "" : ", a report without its fourteen checks or with LDAPS not passing");
  }
  EXPECT_EQ(failed, 0) << "of " << outcomes.size() << " requests";
  std::printf("[ load     ] %zu health reports in 10 s\n", outcomes.size());

  // Every LDAP connection and every probe socket to the DC is gone, and the descriptors are those
  // of the start (the database pool may have opened more of its at most 10 connections, 3 files
  // each).
  EXPECT_TRUE(load::eventually([&] { return load::at_rest(pid); }, 10s))
      << load::connected_sockets(pid) << " connections left open, " << load::connections_to(pid, dc.ip) << " to the DC";
  EXPECT_EQ(load::connections_to(pid, dc.ip), 0) << "LDAP connections or probe sockets left open";
  const auto now = load::fd_census(pid);
  EXPECT_EQ(now.sockets, baseline.sockets);
  EXPECT_EQ(now.other, baseline.other);
  EXPECT_LE(now.database, 30);

  // And the report after the load is as whole as the first.
  auto last = app.get(path);
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(check_rows(last.body), 14);
  EXPECT_TRUE(ldaps_passed(last.body));
  EXPECT_EQ(app.app().stdout_text().find("LDAP connection error"), std::string::npos) << app.app().stdout_text();
  EXPECT_TRUE(app.app().running());
}

}  // namespace
