#pragma once
// Checks 5 and 6 of the health report: the DNS names clients need to find the domain
// controllers, and the domain, forest and DC functional levels.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "health/context.hpp"
#include "health/report.hpp"

namespace dorvane::health {

// A DNS name the domain needs: fully qualified, no trailing dot.
struct ExpectedRecord {
  std::string name;
  std::string_view record_type;  // "SRV", "A" or "CNAME"
  bool critical = false;

  bool operator==(const ExpectedRecord&) const = default;
};

// The nine service records of `domain`, then per DC its host ("A") and its GUID alias ("CNAME").
std::vector<ExpectedRecord> expected_records(std::string_view domain, const std::vector<DcInfo>& dcs);

// Presence of the expected records in the run's DNS index (no request of its own).
HealthCheck dns_srv(const HealthContext& ctx);

// Display names of functional levels 0 to 7.
inline constexpr std::array<std::string_view, 8> kFunctionalLevelNames = {
    "2000", "2003 interim", "2003", "2008", "2008 R2", "2012", "2012 R2", "2016"};
inline constexpr int64_t kMinFunctionalLevel = 4;  // 2008 R2

// The name of a level; "unknown" outside 0-7.
std::string_view functional_level_name(int64_t level);

// The levels from the run's root DSE (no request of its own).
HealthCheck functional_levels(const HealthContext& ctx);
// The judgement of a root DSE entry holding the three level attributes.
HealthCheck functional_levels_from(const Entry& root_dse);

}  // namespace dorvane::health
