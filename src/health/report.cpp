/*
 * Builds and changes health check records by value and tallies their statuses. A builder's result
 * must be assigned back, since the caller's moved-from record no longer holds the check. Details
 * and fixes accumulate, while a second status or remediation overwrites the first.
 */
#include "health/report.hpp"

#include <utility>

#include <fmt/format.h>

namespace dorvane::health {

HealthCheck new_check(std::string_view id, std::string_view category, std::string_view title) {
  HealthCheck check;
  check.id = id;
  check.category = category;
  check.title = title;
  return check;
}

HealthCheck set_status(HealthCheck check, std::string_view status, std::string_view summary) {
  check.status = status;
  check.summary = summary;
  return check;
}

HealthCheck set_remediation(HealthCheck check, std::string_view text) {
  check.remediation = std::string(text);
  return check;
}

HealthCheck push_detail(HealthCheck check, std::string line) {
  check.detail.push_back(std::move(line));
  return check;
}

HealthCheck push_fix(HealthCheck check, std::optional<FixGroup> group) {
  if (group) check.fixes.push_back(std::move(*group));
  return check;
}

HealthCheck connection_lost(HealthCheck check, std::string_view why) {
  // Starting from a fresh record, not the old one, is what drops details, remediation, fixes and
  // link.
  HealthCheck lost = new_check(check.id, check.category, check.title);
  return set_status(std::move(lost), kStatusSkip, fmt::format("Not checked: the directory connection ended ({})", why));
}

HealthReport count_statuses(HealthReport report) {
  // Counts restart from zero, so counting the same report twice does not double them.
  report.pass_count = report.warn_count = report.fail_count = report.skip_count = 0;
  for (const auto& c : report.checks) {
    if (c.status == kStatusPass) ++report.pass_count;
    else if (c.status == kStatusWarn) ++report.warn_count;
    else if (c.status == kStatusFail) ++report.fail_count;
    else if (c.status == kStatusSkip) ++report.skip_count;
  }
  return report;
}

}  // namespace dorvane::health
