// Checks 7 to 10 of the health report against the test DC with Samba's defaults: LDAPS passes,
// the password policy warns of no lockout, the quota of 10 warns and offers its one fix, and
// anonymous operations are blocked (dSHeuristics unset); then a changed policy and quota. Each
// test starts from those defaults and puts them back.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "directory/connection.hpp"
#include "domain/domain_defaults.hpp"
#include "health/run.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/health_report.hpp"
#include "support/testdc.hpp"

namespace {

using dorvane::health::HealthCheck;
using dorvane::health::HealthReport;

std::string directory_service_dn(const dorvane::test::TestDc& dc) {
  return "CN=Directory Service,CN=Windows NT,CN=Services,CN=Configuration," + dc.base_dn;
}

class SecurityChecksOnTheTestDc : public ::testing::Test {
 protected:
  void SetUp() override {
    dc_ = dorvane::test::testdc();
    if (dc_ == nullptr) GTEST_SKIP() << "no test DC (TESTDC_* not set)";
    // Another test may have left other values behind: start from the defaults.
    dorvane::test::restore_default_policy(*dc_);
    dorvane::test::replace_entry_values(*dc_, directory_service_dn(*dc_), {{"dSHeuristics", ""}});
  }
  void TearDown() override {
    if (dc_ != nullptr) dorvane::test::restore_default_policy(*dc_);
  }

  // The whole report over LDAPS, the server registered by the DC's address.
  std::optional<HealthReport> run() {
    std::optional<HealthReport> report;
    const auto target = dc_->target(dc_->ldaps_url, true);
    EXPECT_TRUE(dorvane::test::run_io([&]() -> boost::asio::awaitable<void> {
      const auto started = std::chrono::steady_clock::now();
      auto conn = co_await dorvane::directory::connect_with_base(target);
      if (!conn) {
        ADD_FAILURE() << conn.error();
        co_return;
      }
      auto r = co_await dorvane::health::run_health_checks(std::move(conn.value()), dc_->ldaps_url, started);
      report = std::move(r);
    }));
    return report;
  }
  static const HealthCheck& check(const HealthReport& r, const std::string& id) { return dorvane::test::check_of(r, id); }

  const dorvane::test::TestDc* dc_ = nullptr;
};

TEST_F(SecurityChecksOnTheTestDc, SambaDefaultsJudged) {
  auto report = run();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->checks.size(), 14u);

  const HealthCheck& ldaps = check(*report, "ldaps");
  EXPECT_EQ(ldaps.status, "pass") << ldaps.summary;
  ASSERT_EQ(ldaps.detail.size(), 2u);
  EXPECT_EQ(ldaps.detail[0].rfind("Certificate expires ", 0), 0u);

  const HealthCheck& policy = check(*report, "password_policy");
  EXPECT_EQ(policy.status, "warn");
  EXPECT_EQ(policy.summary, "Weaker than Samba's defaults: no lockout");
  EXPECT_EQ(policy.detail, (std::vector<std::string>{"Minimum length: 7", "Complexity: required", "History: 24 passwords",
                                                     "Maximum age: 42 days",
                                                     "Lockout: disabled \xE2\x80\x94 password guessing is unlimited"}));
  ASSERT_TRUE(policy.link);
  EXPECT_EQ(policy.link->path, "policy");

  const HealthCheck& quota = check(*report, "machine_account_quota");
  EXPECT_EQ(quota.status, "warn");
  EXPECT_EQ(quota.summary, "Any authenticated user can join 10 machines");
  EXPECT_EQ(quota.detail, (std::vector<std::string>{"ms-DS-MachineAccountQuota = 10"}));
  ASSERT_EQ(quota.fixes.size(), 1u);
  EXPECT_EQ(quota.fixes[0].kind, "zero_machine_quota");
  EXPECT_EQ(quota.fixes[0].label, "Set the machine account quota from 10 to 0");
  EXPECT_TRUE(quota.fixes[0].targets.empty());

  const HealthCheck& anonymous = check(*report, "anonymous_bind");
  EXPECT_EQ(anonymous.status, "pass");
  EXPECT_EQ(anonymous.summary, "Anonymous LDAP operations disabled (dSHeuristics unset)");
}

// (dSHeuristics is left unset here: lifting the block on anonymous operations, even briefly,
// would change what other tests on the shared DC see.)
TEST_F(SecurityChecksOnTheTestDc, AChangedPolicyAndQuotaJudged) {
  dorvane::test::replace_entry_values(*dc_, dc_->base_dn,
                                        {{"minPwdLength", "5"}, {"lockoutThreshold", "999"},
                                         {"ms-DS-MachineAccountQuota", "0"}});
  auto report = run();
  ASSERT_TRUE(report);
  const HealthCheck& policy = check(*report, "password_policy");
  EXPECT_EQ(policy.status, "warn");
  EXPECT_EQ(policy.summary, "Weaker than Samba's defaults: short minimum length");
  EXPECT_EQ(policy.detail.back(), "Lockout: after 999 bad attempts, for 30 minutes");
  const HealthCheck& quota = check(*report, "machine_account_quota");
  EXPECT_EQ(quota.status, "pass");
  EXPECT_TRUE(quota.fixes.empty());
}

}  // namespace
