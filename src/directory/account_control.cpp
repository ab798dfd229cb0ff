#include "directory/account_control.hpp"

#include "directory/entry.hpp"

namespace dorvane::directory {

std::optional<int64_t> account_control(const Entry& entry) { return attr_number(entry, "userAccountControl"); }

bool account_enabled(const Entry& entry, UnreadableControl unreadable) {
  auto uac = account_control(entry);
  if (!uac) return unreadable == UnreadableControl::ShowsEnabled;
  return (*uac & kAccountDisable) == 0;
}

int64_t toggled_account_control(int64_t current, bool enable) {
  return enable ? (current & ~kAccountDisable) : (current | kAccountDisable);
}

}  // namespace dorvane::directory
