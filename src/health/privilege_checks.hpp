#pragma once
// Checks 11 and 12 of the health report: accounts trusted for unconstrained delegation that are
// not domain controllers, and disabled accounts that still hold one of the four built-in
// privileged groups (directly or through nested groups), which the remove_disabled_privileged
// fix takes out again. The second judges the directory's privileged scan, which the fix page
// reads again before it previews and applies.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "directory/account_scans.hpp"
#include "health/context.hpp"
#include "health/report.hpp"

namespace dorvane::health {

asio::awaitable<HealthCheck> delegation(Handle& handle, const HealthContext& ctx);
// The judgement of the delegation search (its entries, or its error text).
HealthCheck delegation_from(const Result<std::vector<Entry>>& flagged);

// The sAMAccountNames of the flagged entries that are not domain controllers, in order; an
// entry without a name is left out.
std::vector<std::string> non_dc_names(const std::vector<Entry>& flagged);

asio::awaitable<HealthCheck> privileged_groups(Handle& handle, const HealthContext& ctx);
HealthCheck privileged_groups_from(const directory::PrivilegedScan& scan);
// A scan that failed: "fail" with its text as the summary.
HealthCheck privileged_groups_from(const Result<directory::PrivilegedScan>& scan);

// One target per membership of each finding; none when no finding has a membership.
std::optional<FixGroup> privileged_fix_group(const directory::PrivilegedScan& scan);

}  // namespace dorvane::health
