#pragma once
// Checks 5 and 6 of the health report: the DNS names clients need to find the domain
// controllers, and the domain, forest and DC functional levels.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "directory/ad_constants.hpp"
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

// The lowest domain and forest functional level that passes.
inline constexpr int64_t kMinFunctionalLevel = directory::kFunctionalLevel2008R2;

// The name of a level (directory::kFunctionalLevelNames); "unknown" outside 0-7.
std::string_view functional_level_name(int64_t level);

// The levels from the run's root DSE (no request of its own).
HealthCheck functional_levels(const HealthContext& ctx);
// The judgement of a root DSE entry holding the three level attributes.
HealthCheck functional_levels_from(const Entry& root_dse);

}  // namespace dorvane::health
