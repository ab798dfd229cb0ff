#include "health/report.hpp"

#include <utility>

namespace dorvane::health {

nlohmann::ordered_json CheckLink::to_json() const {
  nlohmann::ordered_json j;
  j["label"] = label;
  j["path"] = path;
  return j;
}

nlohmann::ordered_json FixTarget::to_json() const {
  nlohmann::ordered_json j;
  j["key"] = key;
  j["label"] = label;
  return j;
}

nlohmann::ordered_json FixGroup::to_json() const {
  nlohmann::ordered_json j;
  j["kind"] = kind;
  j["label"] = label;
  j["explain"] = explain;
  j["targets"] = nlohmann::ordered_json::array();
  for (const auto& t : targets) j["targets"].push_back(t.to_json());
  return j;
}

nlohmann::ordered_json HealthCheck::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["category"] = category;
  j["title"] = title;
  j["status"] = status;
  j["summary"] = summary;
  j["detail"] = detail;
  j["remediation"] = remediation ? nlohmann::ordered_json(*remediation) : nlohmann::ordered_json(nullptr);
  j["fixes"] = nlohmann::ordered_json::array();
  for (const auto& f : fixes) j["fixes"].push_back(f.to_json());
  j["link"] = link ? link->to_json() : nlohmann::ordered_json(nullptr);
  return j;
}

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

nlohmann::ordered_json HealthReport::to_json() const {
  nlohmann::ordered_json j;
  j["domain"] = domain;
  j["base_dn"] = base_dn;
  j["checks"] = nlohmann::ordered_json::array();
  for (const auto& c : checks) j["checks"].push_back(c.to_json());
  j["pass_count"] = pass_count;
  j["warn_count"] = warn_count;
  j["fail_count"] = fail_count;
  j["skip_count"] = skip_count;
  j["elapsed_ms"] = elapsed_ms;
  return j;
}

HealthReport count_statuses(HealthReport report) {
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
