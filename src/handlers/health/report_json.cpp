#include "handlers/health/report_json.hpp"

namespace dorvane::pages {

Json to_json(const health::CheckLink& link) {
  Json j;
  j["label"] = link.label;
  j["path"] = link.path;
  return j;
}

Json to_json(const health::FixTarget& target) {
  Json j;
  j["key"] = target.key;
  j["label"] = target.label;
  return j;
}

Json to_json(const health::FixGroup& group) {
  Json j;
  j["kind"] = group.kind;
  j["label"] = group.label;
  j["explain"] = group.explain;
  j["targets"] = Json::array();
  for (const auto& t : group.targets) j["targets"].push_back(to_json(t));
  return j;
}

Json to_json(const health::HealthCheck& check) {
  Json j;
  j["id"] = check.id;
  j["category"] = check.category;
  j["title"] = check.title;
  j["status"] = check.status;
  j["summary"] = check.summary;
  j["detail"] = check.detail;
  j["remediation"] = check.remediation ? Json(*check.remediation) : Json(nullptr);
  j["fixes"] = Json::array();
  for (const auto& f : check.fixes) j["fixes"].push_back(to_json(f));
  j["link"] = check.link ? to_json(*check.link) : Json(nullptr);
  return j;
}

Json to_json(const health::HealthReport& report) {
  Json j;
  j["domain"] = report.domain;
  j["base_dn"] = report.base_dn;
  j["checks"] = Json::array();
  for (const auto& c : report.checks) j["checks"].push_back(to_json(c));
  j["pass_count"] = report.pass_count;
  j["warn_count"] = report.warn_count;
  j["fail_count"] = report.fail_count;
  j["skip_count"] = report.skip_count;
  j["elapsed_ms"] = report.elapsed_ms;
  return j;
}

}  // namespace dorvane::pages
