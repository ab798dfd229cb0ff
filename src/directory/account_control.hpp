#pragma once
// userAccountControl: the account flags of users and computers (their values are in
// ad_constants).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "directory/ad_constants.hpp"
#include "directory/ldap.hpp"
#include "util/result.hpp"
#include "directory/conditional_write.hpp"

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

// "Could not read userAccountControl of {dn}": no entry, no value, or one that is not a number.
Error unreadable_account_control(std::string_view dn);

// Sets the entry's userAccountControl to `change` of its value as it reads now, while it still
// holds that value (write_while_unchanged): a flag that another writer set or cleared meanwhile
// is kept, not undone. A change already in place sends nothing and succeeds. No entry, or a
// value that is not a number, gives "Could not read userAccountControl of {dn}"; a write that
// lost to other writers every time "{prefix}'{dn}' changed meanwhile; try again"; a refusal the
// prefix and the result's text.
asio::awaitable<Status> change_account_control(Handle& handle, std::string dn, std::string prefix,
                                               std::function<int64_t(int64_t)> change);

// The same, saying whether the modify was sent or the change found already in place.
asio::awaitable<Result<Written>> account_control_written(Handle& handle, std::string dn, std::string prefix,
                                                         std::function<int64_t(int64_t)> change);

}  // namespace dorvane::directory
