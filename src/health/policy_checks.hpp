#pragma once
// Checks 8 to 10 of the health report: the domain's password and lockout policy, the machine
// account quota (which offers the zero_machine_quota fix) and anonymous LDAP access. Each reads
// one entry over the run's connection; a failed read is the check's own "skip".
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "directory/password_policy.hpp"
#include "health/context.hpp"
#include "health/report.hpp"
#include "util/result.hpp"

namespace dorvane::health {

// A minimum password length below this (and above 0) counts as short.
inline constexpr int64_t kWeakMinLength = 7;

asio::awaitable<HealthCheck> password_policy(Handle& handle, const HealthContext& ctx);
// The judgement of the domain object's eight password and lockout values.
HealthCheck password_policy_from(const directory::StoredPolicy& policy);

asio::awaitable<HealthCheck> machine_account_quota(Handle& handle, const HealthContext& ctx);
// The judgement of directory::read_machine_account_quota (which the fix page reads as well).
HealthCheck machine_account_quota_from(const Result<std::optional<int64_t>>& quota);

// The quota fix, offered only for a known quota above 0.
std::optional<FixGroup> quota_fix_group(std::optional<int64_t> quota);

asio::awaitable<HealthCheck> anonymous_bind(Handle& handle, const HealthContext& ctx);
// The judgement of the Directory Service object's entry (its dSHeuristics).
HealthCheck anonymous_bind_from(const Entry& directory_service);

}  // namespace dorvane::health
