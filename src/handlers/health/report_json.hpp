#pragma once
// The page JSON of the health report: one object per record, its keys in the order of the
// record's fields; a missing remediation or link is null.
#include "handlers/page.hpp"
#include "health/report.hpp"

namespace dorvane::pages {

Json to_json(const health::CheckLink& link);
Json to_json(const health::FixTarget& target);
Json to_json(const health::FixGroup& group);
Json to_json(const health::HealthCheck& check);
Json to_json(const health::HealthReport& report);

}  // namespace dorvane::pages
