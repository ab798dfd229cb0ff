#pragma once
// Checks 13 and 14 of the health report: enabled computer accounts without a logon for more than
// 90 days (the disable_stale_computers fix), and enabled user accounts whose password never
// expires or is not required (the clear_passwd_notreqd fix). Each rests on one search condensed
// into a scan, which the fix page runs again before it previews and applies.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "directory/ad_constants.hpp"
#include "health/context.hpp"
#include "health/report.hpp"
#include "util/result.hpp"

namespace dorvane::health {

inline constexpr int64_t kStaleDays = 90;
inline constexpr int64_t kStaleSeconds = kStaleDays * directory::kSecondsPerDay;  // 7776000
inline constexpr size_t kStaleListLimit = 15;  // stale computers listed one per line

struct StaleComputer {
  std::string dn;    // as returned
  std::string name;  // sAMAccountName, empty when missing
  int64_t days = 0;  // whole days since the last logon
  int64_t user_account_control = 0;
  bool is_dc = false;  // SERVER_TRUST_ACCOUNT set
};

struct StaleScan {
  std::vector<StaleComputer> computers;  // longest inactive first; ties keep the search order
  uint64_t enabled_computers = 0;        // stale or not
};

struct NotRequiredAccount {
  std::string dn;
  std::string name;
  int64_t user_account_control = 0;
};

struct PasswordFlagScan {
  std::vector<std::string> never_expires;      // names, in search order
  std::vector<NotRequiredAccount> not_required;  // in search order
  uint64_t enabled_users = 0;
  uint64_t must_change = 0;  // pwdLastSet 0 (or missing)
};

// The computers of the domain, judged at the current time; the search's error text unchanged.
asio::awaitable<Result<StaleScan>> find_stale_computers(Handle& handle, std::string base_dn);
// The scan of the computer entries at Unix time `now`.
StaleScan stale_scan_from(const std::vector<Entry>& computers, int64_t now);

asio::awaitable<HealthCheck> stale_computers(Handle& handle, const HealthContext& ctx);
HealthCheck stale_computers_from(const Result<StaleScan>& scan);
// One target per stale computer that is not a domain controller; none when there is none.
std::optional<FixGroup> stale_fix_group(const StaleScan& scan);

// The user accounts of the domain (computers excluded); the search's error text unchanged.
asio::awaitable<Result<PasswordFlagScan>> find_password_flags(Handle& handle, std::string base_dn);
PasswordFlagScan password_flag_scan_from(const std::vector<Entry>& users);

asio::awaitable<HealthCheck> password_hygiene(Handle& handle, const HealthContext& ctx);
HealthCheck password_hygiene_from(const Result<PasswordFlagScan>& scan);
// One target per account with PASSWD_NOTREQD; none when there is none.
std::optional<FixGroup> notreqd_fix_group(const PasswordFlagScan& scan);

// The names of the accounts, in order.
std::vector<std::string> not_required_names(const std::vector<NotRequiredAccount>& accounts);

}  // namespace dorvane::health
