#pragma once
// The password policy page's form in tests: its fields as the page fills them for Samba's
// defaults (what the test DC and the scripted directory hold), and the same with one changed.
#include <string>
#include <utility>
#include <vector>

namespace dorvane::test::policy_form {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The form for Samba's defaults, complexity ticked, in the page's order.
inline Fields defaults() {
  return {{"min_length", "7"},       {"complexity", "1"},           {"history", "24"},
          {"max_age_days", "42"},    {"min_age_days", "1"},         {"lockout_threshold", "0"},
          {"lockout_minutes", "30"}, {"observation_minutes", "30"}, {"machine_account_quota", "10"}};
}

// `fields` with the field `name` set to `value`.
inline Fields with(Fields fields, const std::string& name, const std::string& value) {
  for (auto& [n, v] : fields)
    if (n == name) v = value;
  return fields;
}

}  // namespace dorvane::test::policy_form
