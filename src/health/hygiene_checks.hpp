#pragma once
// Checks 13 and 14 of the health report: enabled computer accounts without a logon for more than
// 90 days (the disable_stale_computers fix), and enabled user accounts whose password never
// expires or is not required (the clear_passwd_notreqd fix). Each judges one scan of the
// directory's account scans, which the fix page reads again before it previews and applies.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "directory/account_scans.hpp"
#include "health/context.hpp"
#include "health/report.hpp"
#include "util/result.hpp"

namespace dorvane::health {

inline constexpr size_t kStaleListLimit = 15;  // stale computers listed one per line

asio::awaitable<HealthCheck> stale_computers(Handle& handle, const HealthContext& ctx);
HealthCheck stale_computers_from(const Result<directory::StaleScan>& scan);
// One target per stale computer that is not a domain controller; none when there is none.
std::optional<FixGroup> stale_fix_group(const directory::StaleScan& scan);

asio::awaitable<HealthCheck> password_hygiene(Handle& handle, const HealthContext& ctx);
HealthCheck password_hygiene_from(const Result<directory::PasswordFlagScan>& scan);
// One target per account with PASSWD_NOTREQD; none when there is none.
std::optional<FixGroup> notreqd_fix_group(const directory::PasswordFlagScan& scan);

// The names of the accounts, in order.
std::vector<std::string> not_required_names(const std::vector<directory::NotRequiredAccount>& accounts);

}  // namespace dorvane::health
