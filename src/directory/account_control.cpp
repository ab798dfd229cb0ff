/*
 * Reads and changes userAccountControl, the number that holds an account's flags. Reading goes
 * through account_control, and callers choose how a missing number counts. A change is handed over
 * as a function of the current number, which account_control_written wraps in a plan for
 * write_unless_in_place; change_account_control is the same path with the outcome reduced to a
 * plain status.
 */
#include "directory/account_control.hpp"

#include <fmt/format.h>

#include "directory/conditional_write.hpp"
#include "directory/entry.hpp"

namespace dorvane::directory {

std::optional<int64_t> account_control(const Entry& entry) { return attr_number(entry, "userAccountControl"); }

bool account_enabled(const Entry& entry, UnreadableControl unreadable) {
  auto uac = account_control(entry);
  if (!uac) return unreadable == UnreadableControl::ShowsEnabled;
  return (*uac & kAccountDisable) == 0;
}

int64_t toggled_account_control(int64_t current, bool enable) {
  // Other flags pass through: disabling 512 gives 514, enabling 514 gives 512, and enabling 512
  // leaves 512.
  return enable ? (current & ~kAccountDisable) : (current | kAccountDisable);
}

Error unreadable_account_control(std::string_view dn) {
  return fail(fmt::format("Could not read userAccountControl of {}", dn));
}

asio::awaitable<Status> change_account_control(Handle& handle, std::string dn, std::string prefix,
                                               std::function<int64_t(int64_t)> change) {
  auto written = co_await account_control_written(handle, std::move(dn), std::move(prefix), std::move(change));
  if (!written) co_return std::move(written).take_error();
  co_return Status{};
}

asio::awaitable<Result<Written>> account_control_written(Handle& handle, std::string dn, std::string prefix,
                                                         std::function<int64_t(int64_t)> change) {
  PlanChange plan = [&](const std::optional<Entry>& entry) -> ChangePlan {
    std::optional<int64_t> current;
    if (entry) current = account_control(*entry);
    if (!current) return unreadable_account_control(dn);
    // The value is deleted as it was read (its text), so that it matches whatever form it has.
    std::string read = first_attr(*entry, "userAccountControl");
    // With 514 read and 512 wanted this deletes "514" and adds "512"; equal texts give an empty
    // list, which counts as already in place.
    return std::optional<std::vector<Mod>>{swap_value("userAccountControl", read, std::to_string(change(*current)))};
  };
  // dn is copied here, not moved, because the plan refers to it for its error text while the write
  // runs.
  EntryRead read{dn, {"userAccountControl"}};
  co_return co_await write_unless_in_place(handle, std::move(read), std::move(prefix), std::move(plan));
}

}  // namespace dorvane::directory
