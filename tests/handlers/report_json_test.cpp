// The page JSON of the health report: the keys of a check and of the report in their fields'
// order, a missing remediation or link as null.
#include "handlers/health/report_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvane::pages {
namespace {

using namespace dorvane::health;

TEST(HealthModel, TemplateKeysInFieldOrder) {
  HealthCheck c = new_check("password_policy", "Security", "Password and lockout policy");
  c.link = CheckLink{"Edit policy", "policy"};
  c = push_fix(std::move(c), FixGroup{"remove_member", "Remove", "why", {FixTarget{"00112233445566ff", "CN=x"}}});
  const auto j = to_json(c);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "category", "title", "status", "summary", "detail", "remediation",
                                            "fixes", "link"}));
  EXPECT_TRUE(j["remediation"].is_null());
  EXPECT_EQ(j["link"]["path"], "policy");
  EXPECT_EQ(j["fixes"][0].dump(), R"({"kind":"remove_member","label":"Remove","explain":"why","targets":[{"key":"00112233445566ff","label":"CN=x"}]})");

  HealthReport r;
  r.elapsed_ms = 1;
  const auto rj = to_json(r);
  keys.clear();
  for (auto it = rj.begin(); it != rj.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"domain", "base_dn", "checks", "pass_count", "warn_count", "fail_count",
                                            "skip_count", "elapsed_ms"}));
  EXPECT_TRUE(rj["elapsed_ms"].is_number_unsigned());
}

}  // namespace
}  // namespace dorvane::pages
