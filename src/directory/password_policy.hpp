#pragma once
// The domain's password and lockout policy and its machine account quota: nine attributes of
// the domain object (the entry at the base DN), shown in days, minutes and counts, and written
// back in one modify. Directory intervals are negative counts of 100-nanosecond units; 0 and
// the smallest 64-bit number both mean "no limit".
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "directory/ad_constants.hpp"
#include "directory/connection.hpp"
#include "directory/ldap.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

namespace asio = boost::asio;

// The policy in the units an administrator gives it: days, minutes and counts.
struct PasswordPolicy {
  int64_t min_length = 0;
  bool complexity = false;
  int64_t history = 0;
  int64_t max_age_days = 0;
  int64_t min_age_days = 0;
  int64_t lockout_threshold = 0;
  int64_t lockout_minutes = 0;
  int64_t observation_minutes = 0;
  int64_t machine_account_quota = 0;
};

// A stored interval in whole days or minutes: 0 for the two no-limit values, otherwise minus
// the interval divided by the unit, truncated toward zero.
int64_t ticks_to_days(int64_t ticks);
int64_t ticks_to_minutes(int64_t ticks);

// A count of days or minutes as a stored (negative) interval; none when it does not fit in 64
// bits.
std::optional<int64_t> days_to_ticks(int64_t days);
std::optional<int64_t> minutes_to_ticks(int64_t minutes);

// Whether a stored interval means "no limit": 0 or kNoLimitInterval.
bool is_no_limit_interval(int64_t ticks);

// The nine attributes, in the order they are read and written: the eight password and
// lockout attributes, then ms-DS-MachineAccountQuota.
const std::vector<std::string>& policy_attributes();

// The eight password and lockout attributes, in the order of policy_attributes.
const std::vector<std::string>& password_attributes();

// The eight password and lockout values as the domain object stores them (intervals in
// ticks, not converted). A save keeps a stored interval whose count in page units did not
// change, and the other bits of pwdProperties.
struct StoredPolicy {
  int64_t min_pwd_length = 0;
  int64_t pwd_properties = 0;
  int64_t pwd_history_length = 0;
  int64_t max_pwd_age = 0;
  int64_t min_pwd_age = 0;
  int64_t lockout_threshold = 0;
  int64_t lockout_duration = 0;
  int64_t observation_window = 0;
};

// The stored values of the domain object's entry; missing or unreadable numbers count as 0.
StoredPolicy stored_policy(const Entry& entry);

// The policy from the domain object's entry; missing or unreadable numbers count as 0.
PasswordPolicy read_policy_entry(const Entry& entry);

// The five attributes a save reads before it writes (pwdProperties and the four intervals),
// in the order they are read.
const std::vector<std::string>& stored_policy_attributes();

// The nine replaces of a save, in the order of policy_attributes. An interval whose count in
// those units equals the stored one keeps the stored value exactly; a maximum age, lockout
// duration or window of 0 is written as "never", a minimum age of 0 as 0. A count too large
// for a 64-bit interval gives "{field} is too large".
Result<std::vector<Mod>> policy_modifications(const PasswordPolicy& policy, const StoredPolicy& stored);

// The policy as the domain object holds it. A failed search gives its text; no entry gives
// "Could not read the domain object".
asio::awaitable<Result<PasswordPolicy>> read_password_policy(DirectoryConnection& conn);

// The eight password and lockout values of the domain object at `base_dn`, one read of
// password_attributes; the failure text of read_entry unchanged.
asio::awaitable<Result<StoredPolicy>> read_stored_policy(Handle& handle, std::string base_dn);

// The domain's ms-DS-MachineAccountQuota, one read of that attribute alone: none when it is
// missing, empty or not a number; the failure text of read_entry unchanged.
asio::awaitable<Result<std::optional<int64_t>>> read_machine_account_quota(Handle& handle, std::string base_dn);

// Reads the five stored values and writes the nine attributes in one modify of the domain
// object, while the five still hold the values read (write_while_unchanged; one unchanged is
// not sent). A refusal gives "Failed to update the password policy: " and the result's text;
// a save that lost to other writers every time "Failed to update the password policy: '{base
// DN}' changed meanwhile; try again".
asio::awaitable<Status> write_password_policy(DirectoryConnection& conn, PasswordPolicy policy);

// The nine values a policy form showed, in the order of policy_attributes and in its units
// (complexity 1 or 0); none for one it did not carry or that is not a number.
using ShownPolicy = std::array<std::optional<int64_t>, 9>;

// A save from a form that carried the values it showed: only the values the administrator
// changed are written, each as a swap of the value stored for the new one, and only while the
// stored value still reads as the one shown; one another writer changed that was left alone is
// not written. A value both changed (or one the form did not show) fails with "Failed to update
// the password policy: '{base DN}' changed meanwhile; try again" and nothing is written.
asio::awaitable<Status> write_password_policy(DirectoryConnection& conn, PasswordPolicy policy, ShownPolicy shown);

}  // namespace dorvane::directory
