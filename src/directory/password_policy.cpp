#include "directory/password_policy.hpp"

#include "directory/lookups.hpp"
#include "directory/write.hpp"

namespace dorvane::directory {

namespace {

constexpr char kDomainObjectMissing[] = "Could not read the domain object";

int64_t ticks_to_units(int64_t ticks, int64_t per_unit) {
  if (ticks == 0 || ticks == kNoLimitInterval) return 0;
  return -ticks / per_unit;  // -ticks fits: the one value whose negation does not is excluded
}

std::optional<int64_t> units_to_ticks(int64_t units, int64_t per_unit) {
  int64_t ticks = 0;
  if (__builtin_mul_overflow(units, per_unit, &ticks)) return std::nullopt;
  // The product is never the smallest 64-bit number (neither unit is a power of two), so its
  // negation fits.
  return -ticks;
}

// An interval as a save writes it: the stored value when its count is unchanged, the no-limit
// value (or 0) for a count of 0 or less, the converted count otherwise.
Result<int64_t> interval_to_write(int64_t stored, int64_t wanted, int64_t per_unit, int64_t none_value,
                                  const char* field) {
  if (ticks_to_units(stored, per_unit) == wanted) return stored;
  if (wanted <= 0) return none_value;
  auto ticks = units_to_ticks(wanted, per_unit);
  if (!ticks) return fail(std::string(field) + " is too large");
  return *ticks;
}

asio::awaitable<Result<Entry>> read_domain_object(DirectoryConnection& conn, std::vector<std::string> attrs) {
  auto entries = co_await search_entries(conn.handle, conn.base_dn, Scope::Base, "(objectClass=*)", std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  if (entries->empty()) co_return fail(kDomainObjectMissing);
  co_return std::move(entries->front());
}

}  // namespace

int64_t ticks_to_days(int64_t ticks) { return ticks_to_units(ticks, kTicksPerDay); }
int64_t ticks_to_minutes(int64_t ticks) { return ticks_to_units(ticks, kTicksPerMinute); }
std::optional<int64_t> days_to_ticks(int64_t days) { return units_to_ticks(days, kTicksPerDay); }
std::optional<int64_t> minutes_to_ticks(int64_t minutes) { return units_to_ticks(minutes, kTicksPerMinute); }

const std::vector<std::string>& policy_attributes() {
  static const std::vector<std::string> attrs{"minPwdLength",     "pwdProperties",   "pwdHistoryLength",
                                              "maxPwdAge",        "minPwdAge",       "lockoutThreshold",
                                              "lockoutDuration",  "lockOutObservationWindow",
                                              "ms-DS-MachineAccountQuota"};
  return attrs;
}

const std::vector<std::string>& stored_policy_attributes() {
  static const std::vector<std::string> attrs{"pwdProperties", "maxPwdAge", "minPwdAge", "lockoutDuration",
                                              "lockOutObservationWindow"};
  return attrs;
}

PasswordPolicy read_policy_entry(const Entry& entry) {
  PasswordPolicy p;
  p.min_length = attr_i64(entry, "minPwdLength");
  p.complexity = (attr_i64(entry, "pwdProperties") & 1) != 0;
  p.history = attr_i64(entry, "pwdHistoryLength");
  p.max_age_days = ticks_to_days(attr_i64(entry, "maxPwdAge"));
  p.min_age_days = ticks_to_days(attr_i64(entry, "minPwdAge"));
  p.lockout_threshold = attr_i64(entry, "lockoutThreshold");
  p.lockout_minutes = ticks_to_minutes(attr_i64(entry, "lockoutDuration"));
  p.observation_minutes = ticks_to_minutes(attr_i64(entry, "lockOutObservationWindow"));
  p.machine_account_quota = attr_i64(entry, "ms-DS-MachineAccountQuota");
  return p;
}

Result<std::vector<Mod>> policy_modifications(const PasswordPolicy& policy, const StoredPolicy& stored) {
  auto max_age = interval_to_write(stored.max_pwd_age, policy.max_age_days, kTicksPerDay, kNoLimitInterval, "max_age_days");
  if (!max_age) return std::move(max_age).take_error();
  auto min_age = interval_to_write(stored.min_pwd_age, policy.min_age_days, kTicksPerDay, 0, "min_age_days");
  if (!min_age) return std::move(min_age).take_error();
  auto duration = interval_to_write(stored.lockout_duration, policy.lockout_minutes, kTicksPerMinute, kNoLimitInterval,
                                    "lockout_minutes");
  if (!duration) return std::move(duration).take_error();
  auto window = interval_to_write(stored.observation_window, policy.observation_minutes, kTicksPerMinute,
                                  kNoLimitInterval, "observation_minutes");
  if (!window) return std::move(window).take_error();
  const int64_t properties = (stored.pwd_properties & ~int64_t{1}) | (policy.complexity ? 1 : 0);

  const auto& names = policy_attributes();
  const int64_t values[] = {policy.min_length, properties,         policy.history,
                            *max_age,          *min_age,           policy.lockout_threshold,
                            *duration,         *window,            policy.machine_account_quota};
  std::vector<Mod> mods;
  mods.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) mods.push_back(replace_one(names[i], std::to_string(values[i])));
  return mods;
}

asio::awaitable<Result<PasswordPolicy>> read_password_policy(DirectoryConnection& conn) {
  auto entry = co_await read_domain_object(conn, policy_attributes());
  if (!entry) co_return std::move(entry).take_error();
  co_return read_policy_entry(*entry);
}

asio::awaitable<Status> write_password_policy(DirectoryConnection& conn, PasswordPolicy policy) {
  auto entry = co_await read_domain_object(conn, stored_policy_attributes());
  if (!entry) co_return std::move(entry).take_error();
  const StoredPolicy stored{attr_i64(*entry, "pwdProperties"), attr_i64(*entry, "maxPwdAge"),
                            attr_i64(*entry, "minPwdAge"), attr_i64(*entry, "lockoutDuration"),
                            attr_i64(*entry, "lockOutObservationWindow")};
  auto mods = policy_modifications(policy, stored);
  if (!mods) co_return std::move(mods).take_error();
  auto result = co_await conn.handle.modify(conn.base_dn, std::move(*mods));
  co_return write_outcome(result, "Failed to update the password policy: ");
}

}  // namespace dorvane::directory
