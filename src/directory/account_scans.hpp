#pragma once
// Reads of the accounts that need attention, each condensed into a scan: the computers that
// have not logged on for a long time, the user accounts with weak password flags, and the
// disabled accounts that still hold a built-in privileged group. The health checks judge the
// scans; the fixes build their changes from the same scans, read again before each preview and
// apply.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "directory/ad_constants.hpp"
#include "directory/ldap.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

// A computer is stale after more than this many days without a logon.
inline constexpr int64_t kStaleDays = 90;
inline constexpr int64_t kStaleSeconds = kStaleDays * kSecondsPerDay;  // 7776000

struct StaleComputer {
  std::string dn;    // as returned
  std::string name;  // sAMAccountName, empty when missing
  int64_t days = 0;  // whole days since the last logon
  int64_t user_account_control = 0;
  bool is_dc = false;  // a domain controller's account (is_domain_controller_account)
};

struct StaleScan {
  std::vector<StaleComputer> computers;  // longest inactive first; ties keep the search order
  uint64_t enabled_computers = 0;        // stale or not
};

// The enabled computers of the domain whose lastLogonTimestamp is more than kStaleSeconds
// before the current time (never logged on: not stale); the search's error text unchanged.
asio::awaitable<Result<StaleScan>> find_stale_computers(Handle& handle, std::string base_dn);
// The scan of the computer entries at Unix time `now`.
StaleScan stale_scan_from(const std::vector<Entry>& computers, int64_t now);

struct NotRequiredAccount {
  std::string dn;
  std::string name;
  int64_t user_account_control = 0;
};

struct PasswordFlagScan {
  std::vector<std::string> never_expires;        // names, in search order
  std::vector<NotRequiredAccount> not_required;  // in search order
  uint64_t enabled_users = 0;
  uint64_t must_change = 0;  // pwdLastSet 0 (or missing)
};

// The enabled user accounts of the domain (computers excluded) by their password flags; the
// search's error text unchanged.
asio::awaitable<Result<PasswordFlagScan>> find_password_flags(Handle& handle, std::string base_dn);
PasswordFlagScan password_flag_scan_from(const std::vector<Entry>& users);

// One removable membership: the group the account is a direct member of, and its name (the
// privileged group's own name, or the first RDN value of a nested group's DN).
struct Membership {
  std::string group_dn;
  std::string group_name;

  bool operator==(const Membership&) const = default;
};

// One disabled account found in at least one privileged group.
struct PrivilegedFinding {
  std::string dn;                   // as the directory returned it
  std::string name;                 // sAMAccountName, else the first RDN value of the DN
  std::vector<std::string> groups;  // the privileged groups it was found in, in table order
  std::vector<Membership> via;      // empty: held through the account's primary group
};

// What was read of one privileged group that exists.
struct PrivilegedGroupRead {
  std::string name;    // its entry of kPrivilegedGroups
  uint64_t count = 0;  // the accounts inside it, at any depth

  bool operator==(const PrivilegedGroupRead&) const = default;
};

struct PrivilegedScan {
  std::vector<PrivilegedGroupRead> groups;  // one per privileged group found, in table order
  std::vector<PrivilegedFinding> findings;
  uint64_t members_seen = 0;  // accounts examined, over all groups (one in two groups counts twice)
};

// The disabled accounts inside the four privileged groups, at any depth: each group found by
// its name, then walked through its `member` values (group_walk). A group that is not in the
// domain is passed over; any request that fails fails the scan ("Could not check {}: {}" with
// the group's name or the DN that could not be read, and the failure's text), since a scan
// that could not read everything cannot say that nothing is there.
asio::awaitable<Result<PrivilegedScan>> find_disabled_privileged(Handle& handle, std::string base_dn);

}  // namespace dorvane::directory
