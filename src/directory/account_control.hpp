#pragma once
// userAccountControl: the account flags of users and computers (their values are in
// ad_constants).
#include <cstdint>
#include <optional>

#include "directory/ad_constants.hpp"
#include "directory/ldap.hpp"

namespace dorvane::directory {

// The entry's userAccountControl number; none when it is missing or not a number.
std::optional<int64_t> account_control(const Entry& entry);

// What a list shows for an account whose userAccountControl is missing or unreadable: the
// users page shows it as disabled, the computers page as enabled.
enum class UnreadableControl { ShowsDisabled, ShowsEnabled };

// Whether the account is enabled (the disabled bit clear).
bool account_enabled(const Entry& entry, UnreadableControl unreadable);

// userAccountControl with the disabled bit cleared, then set when disabling.
int64_t toggled_account_control(int64_t current, bool enable);

}  // namespace dorvane::directory
