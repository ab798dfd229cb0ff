/*
 * Builds the report's JSON from nested records: the report lists its checks, a check its fix
 * groups, and a group its targets, each level through the same list template.
 */
#include "handlers/health/report_json.hpp"

#include <utility>
#include <vector>

namespace dorvane::pages {

namespace {

// The records as a list, each by its to_json.
template <class Record>
Json list_of(const std::vector<Record>& records) {
  // Starts as an array, so no records give [] rather than null.
  Json out = Json::array();
  // The overloads must be declared before this template: the records belong to the health
  // namespace, where argument-dependent lookup would not find them.
  for (const auto& r : records) out.push_back(to_json(r));
  return out;
}

}  // namespace

Json to_json(const health::CheckLink& link) { return Json{{"label", link.label}, {"path", link.path}}; }

Json to_json(const health::FixTarget& target) { return Json{{"key", target.key}, {"label", target.label}}; }

Json to_json(const health::FixGroup& group) {
  return Json{{"kind", group.kind},
              {"label", group.label},
              {"explain", group.explain},
              {"targets", list_of(group.targets)}};
}

Json to_json(const health::HealthCheck& check) {
  // Both arms of each conditional are Json: a bare nullptr beside a std::string would not become
  // null.
  return Json{{"id", check.id},
              {"category", check.category},
              {"title", check.title},
              {"status", check.status},
              {"summary", check.summary},
              {"detail", check.detail},
              {"remediation", check.remediation ? Json(*check.remediation) : Json(nullptr)},
              {"fixes", list_of(check.fixes)},
              {"link", check.link ? to_json(*check.link) : Json(nullptr)}};
}

Json to_json(const health::HealthReport& report) {
  return Json{{"domain", report.domain},
              {"base_dn", report.base_dn},
              {"checks", list_of(report.checks)},
              {"pass_count", report.pass_count},
              {"warn_count", report.warn_count},
              {"fail_count", report.fail_count},
              {"skip_count", report.skip_count},
              {"elapsed_ms", report.elapsed_ms}};
}

}  // namespace dorvane::pages
