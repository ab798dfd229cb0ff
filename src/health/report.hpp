#pragma once
// The health report: one record per check (status, summary, evidence, advice, offered fixes),
// the builders the checks fill them with, and the status count of a finished report.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::health {

// The four status words, compared exactly.
inline constexpr std::string_view kStatusPass = "pass";
inline constexpr std::string_view kStatusWarn = "warn";
inline constexpr std::string_view kStatusFail = "fail";
inline constexpr std::string_view kStatusSkip = "skip";

// A link from a check to another page of the same server; `path` is relative to
// /servers/:id/ (no leading "/").
struct CheckLink {
  std::string label;
  std::string path;
};

// One selectable item of a fix: its target key (16 lower-case hex digits) and its line.
struct FixTarget {
  std::string key;
  std::string label;
};

// One automatic fix offered under a check; `kind` is posted back to the fix page.
struct FixGroup {
  std::string kind;
  std::string label;
  std::string explain;
  std::vector<FixTarget> targets;
};

struct HealthCheck {
  std::string id;
  std::string category;
  std::string title;
  std::string status{kStatusSkip};
  std::string summary;
  std::vector<std::string> detail;
  std::optional<std::string> remediation;
  std::vector<FixGroup> fixes;
  std::optional<CheckLink> link;
};

// A check with its identity and the defaults: "skip", empty summary, nothing else.
HealthCheck new_check(std::string_view id, std::string_view category, std::string_view title);

// The builders: each takes the check and gives it back changed, so a check reads as a chain.
HealthCheck set_status(HealthCheck check, std::string_view status, std::string_view summary);
HealthCheck set_remediation(HealthCheck check, std::string_view text);
HealthCheck push_detail(HealthCheck check, std::string line);
// Appends the group when there is one; a fix builder that found nothing gives none.
HealthCheck push_fix(HealthCheck check, std::optional<FixGroup> group);
// The check not judged because the run's directory connection ended (`why` is the failure
// that ended it): its identity only, "skip", and a summary naming the failure. Whatever the
// check found is dropped, since it rests on requests that failed or were never sent.
HealthCheck connection_lost(HealthCheck check, std::string_view why);

struct HealthReport {
  std::string domain;
  std::string base_dn;
  std::vector<HealthCheck> checks;
  uint64_t pass_count = 0;
  uint64_t warn_count = 0;
  uint64_t fail_count = 0;
  uint64_t skip_count = 0;
  uint64_t elapsed_ms = 0;
};

// Sets the four counts from the checks' statuses (exact words; any other counts nowhere).
HealthReport count_statuses(HealthReport report);

}  // namespace dorvane::health
