#pragma once
// Reading a health report in tests: one check by its id, and a check written out for the
// message of a failed expectation.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "health/report.hpp"

namespace dorvane::test {

// The check of the report with that id; a failure and an empty check when there is none.
inline const health::HealthCheck& check_of(const health::HealthReport& r, const std::string& id) {
  for (const auto& c : r.checks)
    if (c.id == id) return c;
  ADD_FAILURE() << "no check " << id;
  static const health::HealthCheck none;
  return none;
}

// "status: summary" and the detail lines below it.
inline std::string lines(const health::HealthCheck& c) {
  return fmt::format("{}: {}\n  {}", c.status, c.summary, fmt::join(c.detail, "\n  "));
}

}  // namespace dorvane::test
