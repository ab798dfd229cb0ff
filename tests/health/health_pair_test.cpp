// The health run against join-dc's pair of replicating domain controllers (both up, then the
// second one stopped). The pair is a domain of its own: nothing here touches the shared DC.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "directory/connection.hpp"
#include "health/run.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/health_report.hpp"
#include "support/testdc.hpp"

namespace dorvane::health {
namespace {

// The report of the DC at `url` (bound as the Administrator), or the connection's failure.
Result<HealthReport> report_of(const test::TestDc& dc, const std::string& url) {
  std::optional<Result<HealthReport>> out;
  const ldap::ConnectTarget target = dc.target(url);
  EXPECT_TRUE(test::run_io([&]() -> asio::awaitable<void> {
    const auto started = std::chrono::steady_clock::now();
    auto conn = co_await directory::connect_with_base(target);
    if (!conn) {
      out.emplace(std::move(conn).take_error());
      co_return;
    }
    auto report = co_await run_health_checks(std::move(conn.value()), url, started);
    out.emplace(std::move(report));
  }, std::chrono::seconds(120)));
  if (!out) return fail("run did not finish");
  return std::move(*out);
}

using test::check_of;
using test::lines;

// One case on purpose: it stops and restarts the pair's second DC, so its steps never overlap.
TEST(HealthPair, TwoDcsThenTheSecondStopped) {
  if (test::testdc() == nullptr) GTEST_SKIP() << "no test DC (TESTDC_* not set)";  // the pair lives beside it
  std::string why;
  auto pair = test::join_testdc_pair(test::testdc_scripts_dir(), &why);
  if (!pair) GTEST_SKIP() << "no DC pair: " << why;
  const test::TestDc& dc1 = pair->first;
  const test::TestDc& dc2 = pair->second;

  for (const test::TestDc* dc : {&dc1, &dc2}) {
    auto r = report_of(*dc, dc->ldap_url);
    ASSERT_TRUE(r) << dc->ldap_url << ": " << r.error();
    const HealthCheck& inv = check_of(*r, "dc_inventory");
    EXPECT_EQ(inv.status, "pass") << lines(inv);
    EXPECT_EQ(inv.summary, "2 DCs across 1 site");
    EXPECT_EQ(inv.detail, (std::vector<std::string>{"DC1 — site Default-First-Site-Name, DC1.dorvane.test",
                                                    "DC2 — site Default-First-Site-Name, dc2.dorvane.test"}));
    const HealthCheck& fsmo = check_of(*r, "fsmo_roles");
    EXPECT_EQ(fsmo.status, "pass") << lines(fsmo);
    EXPECT_EQ(fsmo.detail[0], "Schema: DC1");
    // repsFrom sits on each naming-context head of the DC read: one partner, the other DC.
    const HealthCheck& repl = check_of(*r, "replication");
    EXPECT_EQ(repl.status, "pass") << lines(repl);
    ASSERT_EQ(repl.detail.size(), 4u);
    EXPECT_EQ(repl.detail[0], "Domain: 1 inbound partner");
    EXPECT_EQ(repl.detail[1], "Configuration: 1 inbound partner");
    EXPECT_EQ(repl.detail[2], "Schema: 1 inbound partner");
    // Both DCs' host and GUID records are registered.
    const HealthCheck& dns = check_of(*r, "dns_srv");
    EXPECT_EQ(dns.status, "pass") << lines(dns);
    EXPECT_EQ(dns.detail[0].rfind("Checked 13 names against ", 0), 0u) << dns.detail[0];
  }

  // The second DC stopped: it cannot be reached; the first one's report judges what the
  // directory stores, which still names the second DC as a controller and a partner.
  const std::string stop = fmt::format("bash '{}/stop-dc' '{}' >/dev/null 2>&1", test::testdc_scripts_dir(), dc2.dir);
  ASSERT_EQ(std::system(stop.c_str()), 0);
  auto down = report_of(dc2, dc2.ldap_url);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().rfind("Connection failed: ", 0), 0u) << down.error();
  auto r = report_of(dc1, dc1.ldap_url);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(check_of(*r, "dc_inventory").summary, "2 DCs across 1 site");
  EXPECT_EQ(check_of(*r, "replication").status, "pass");
  EXPECT_EQ(r->checks.size(), 14u);

  auto back = test::join_testdc_pair(test::testdc_scripts_dir(), &why);
  ASSERT_TRUE(back) << "could not bring the second DC back: " << why;
}

}  // namespace
}  // namespace dorvane::health
