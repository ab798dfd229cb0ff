/*
 * Translates the domain object's password, lockout and machine quota attributes to and from the
 * numbers a form shows. Intervals are stored as negative tick counts and shown as whole days or
 * minutes, and both directions share one pair of converters. A save is a plan given to
 * write_while_unchanged: it receives the domain entry, works out all nine values with
 * policy_modifications, then decides which to send and how. One overload swaps only the values
 * that depend on what was read; the other compares each field with what the form had shown.
 */
#include "directory/password_policy.hpp"

#include "directory/conditional_write.hpp"
#include "directory/lookups.hpp"
#include "directory/write.hpp"

namespace dorvane::directory {

namespace {

constexpr char kDomainObjectMissing[] = "Could not read the domain object";
constexpr char kMachineAccountQuota[] = "ms-DS-MachineAccountQuota";

// Division drops the part of a unit that is left over: with per_unit a day, a stored interval of
// minus one and a half days gives 1. The count alone therefore cannot restore the stored ticks.
int64_t ticks_to_units(int64_t ticks, int64_t per_unit) {
  if (is_no_limit_interval(ticks)) return 0;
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
  // The comparison is made in form units so that a remainder the form cannot show survives a save:
  // a stored day and a half shows as 1, and posting 1 returns the stored ticks, not exactly one
  // day. Likewise, posting 0 keeps whichever of the two no-limit values is stored.
  if (ticks_to_units(stored, per_unit) == wanted) return stored;
  if (wanted <= 0) return none_value;
  auto ticks = units_to_ticks(wanted, per_unit);
  if (!ticks) return fail(std::string(field) + " is too large");
  return *ticks;
}

// Works as read_entry does, except that an empty answer gives the fixed text, without the DN.
asio::awaitable<Result<Entry>> read_domain_object(DirectoryConnection& conn, std::vector<std::string> attrs) {
  auto entries = co_await search_entries(conn.handle, conn.base_dn, Scope::Base, "(objectClass=*)", std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  if (entries->empty()) co_return fail(kDomainObjectMissing);
  co_return std::move(entries->front());
}

}  // namespace

bool is_no_limit_interval(int64_t ticks) { return ticks == 0 || ticks == kNoLimitInterval; }

int64_t ticks_to_days(int64_t ticks) { return ticks_to_units(ticks, kTicksPerDay); }
int64_t ticks_to_minutes(int64_t ticks) { return ticks_to_units(ticks, kTicksPerMinute); }
std::optional<int64_t> days_to_ticks(int64_t days) { return units_to_ticks(days, kTicksPerDay); }
std::optional<int64_t> minutes_to_ticks(int64_t minutes) { return units_to_ticks(minutes, kTicksPerMinute); }

// The order is a contract: policy_attributes appends the quota to this list, and
// policy_modifications and policy_values pair their numbers with the names by position. A name
// added, removed or moved here needs the same change in both.
const std::vector<std::string>& password_attributes() {
  static const std::vector<std::string> attrs{"minPwdLength", "pwdProperties",    "pwdHistoryLength",
                                              "maxPwdAge",    "minPwdAge",        "lockoutThreshold",
                                              "lockoutDuration", "lockOutObservationWindow"};
  return attrs;
}

const std::vector<std::string>& policy_attributes() {
  static const std::vector<std::string> attrs = [] {
    std::vector<std::string> all = password_attributes();
    all.emplace_back(kMachineAccountQuota);
    return all;
  }();
  return attrs;
}

// Serves two purposes: it is what the save without shown values reads, and it is the list
// read_before_written tests. An attribute whose new value is worked out from its old one belongs
// here, or that save would compute from a value it never asked for.
const std::vector<std::string>& stored_policy_attributes() {
  static const std::vector<std::string> attrs{"pwdProperties", "maxPwdAge", "minPwdAge", "lockoutDuration",
                                              "lockOutObservationWindow"};
  return attrs;
}

// The entry may hold only the attributes of stored_policy_attributes. The length, history and
// threshold fields then say nothing about the domain, which does no harm in a save because
// policy_modifications does not use them.
StoredPolicy stored_policy(const Entry& entry) {
  StoredPolicy v;
  v.min_pwd_length = attr_i64(entry, "minPwdLength");
  v.pwd_properties = attr_i64(entry, "pwdProperties");
  v.pwd_history_length = attr_i64(entry, "pwdHistoryLength");
  v.max_pwd_age = attr_i64(entry, "maxPwdAge");
  v.min_pwd_age = attr_i64(entry, "minPwdAge");
  v.lockout_threshold = attr_i64(entry, "lockoutThreshold");
  v.lockout_duration = attr_i64(entry, "lockoutDuration");
  v.observation_window = attr_i64(entry, "lockOutObservationWindow");
  return v;
}

PasswordPolicy read_policy_entry(const Entry& entry) {
  const StoredPolicy v = stored_policy(entry);
  PasswordPolicy p;
  p.min_length = v.min_pwd_length;
  p.complexity = (v.pwd_properties & kPasswordComplex) != 0;
  p.history = v.pwd_history_length;
  p.max_age_days = ticks_to_days(v.max_pwd_age);
  p.min_age_days = ticks_to_days(v.min_pwd_age);
  p.lockout_threshold = v.lockout_threshold;
  p.lockout_minutes = ticks_to_minutes(v.lockout_duration);
  p.observation_minutes = ticks_to_minutes(v.observation_window);
  p.machine_account_quota = attr_i64(entry, kMachineAccountQuota);
  return p;
}

// Gives one replace per name in policy_attributes, in that order, so callers may index the result
// by attribute. A count too large for 64-bit ticks fails the whole call with the field's name.
Result<std::vector<Mod>> policy_modifications(const PasswordPolicy& policy, const StoredPolicy& stored) {
  auto max_age = interval_to_write(stored.max_pwd_age, policy.max_age_days, kTicksPerDay, kNoLimitInterval, "max_age_days");
  if (!max_age) return std::move(max_age).take_error();
  // No minimum age is written as 0, while the other three intervals use kNoLimitInterval for none.
  auto min_age = interval_to_write(stored.min_pwd_age, policy.min_age_days, kTicksPerDay, 0, "min_age_days");
  if (!min_age) return std::move(min_age).take_error();
  auto duration = interval_to_write(stored.lockout_duration, policy.lockout_minutes, kTicksPerMinute, kNoLimitInterval,
                                    "lockout_minutes");
  if (!duration) return std::move(duration).take_error();
  auto window = interval_to_write(stored.observation_window, policy.observation_minutes, kTicksPerMinute,
                                  kNoLimitInterval, "observation_minutes");
  if (!window) return std::move(window).take_error();
  // Only the complexity bit follows the form; the other bits of pwdProperties are carried over
  // from the value read.
  const int64_t properties = (stored.pwd_properties & ~kPasswordComplex) | (policy.complexity ? kPasswordComplex : 0);

  const auto& names = policy_attributes();
  // Must have as many values as there are names, since the loop below indexes it by the names'
  // count.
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

asio::awaitable<Result<StoredPolicy>> read_stored_policy(Handle& handle, std::string base_dn) {
  auto entry = co_await read_entry(handle, std::move(base_dn), password_attributes());
  if (!entry) co_return std::move(entry).take_error();
  co_return stored_policy(*entry);
}

asio::awaitable<Result<std::optional<int64_t>>> read_machine_account_quota(Handle& handle, std::string base_dn) {
  std::vector<std::string> attrs{kMachineAccountQuota};
  auto entry = co_await read_entry(handle, std::move(base_dn), std::move(attrs));
  if (!entry) co_return std::move(entry).take_error();
  co_return attr_number(*entry, kMachineAccountQuota);
}

namespace {

bool read_before_written(std::string_view attr) {
  for (const auto& a : stored_policy_attributes())
    if (a == attr) return true;
  return false;
}

// The nine values of a save as sent: the four counts and the quota, which come from the form
// alone, are replaced; pwdProperties and the four intervals, worked out from the values read,
// are swapped for them (the value read deleted, the new one added), so that a value another
// writer changed since the read fails the modify instead of being undone. One of them unchanged
// is not sent at all: what is there stays, whoever wrote it.
std::vector<Mod> conditional_policy_mods(std::vector<Mod> replaces, const Entry& domain) {
  std::vector<Mod> mods;
  for (auto& m : replaces) {
    if (!read_before_written(m.attr)) {
      mods.push_back(std::move(m));
      continue;
    }
    // The text the server returned is kept, not the parsed number, so the value to delete is
    // exactly the one stored. An attribute without a value stays nullopt instead of passing for 0.
    std::optional<std::string> read;
    if (const auto& values = attr_values(domain, m.attr); !values.empty()) read = values.front();
    for (auto& swapped : swap_value(m.attr, read, std::move(m.values.front()))) mods.push_back(std::move(swapped));
  }
  return mods;
}

}  // namespace

asio::awaitable<Status> write_password_policy(DirectoryConnection& conn, PasswordPolicy policy) {
  // Holding policy by reference works because the parameter lives in this coroutine's frame, which
  // lasts until the awaited write has finished.
  PlanChange plan = [&policy](const std::optional<Entry>& domain) -> ChangePlan {
    if (!domain) return fail(kDomainObjectMissing);
    auto mods = policy_modifications(policy, stored_policy(*domain));
    if (!mods) return std::move(mods).take_error();
    return std::optional<std::vector<Mod>>{conditional_policy_mods(std::move(*mods), *domain)};
  };
  EntryRead read{conn.base_dn, stored_policy_attributes()};
  std::string prefix = "Failed to update the password policy: ";
  co_return co_await write_while_unchanged(conn.handle, std::move(read), std::move(prefix), std::move(plan));
}

namespace {

// The policy's nine values in the order of policy_attributes, complexity as 1 or 0.
std::array<int64_t, 9> policy_values(const PasswordPolicy& p) {
  return {p.min_length,      p.complexity ? 1 : 0, p.history,         p.max_age_days,         p.min_age_days,
          p.lockout_threshold, p.lockout_minutes,  p.observation_minutes, p.machine_account_quota};
}

}  // namespace

// Three numbers decide each field: posted, shown and now. With a maximum age shown as 42, posting
// 42 sends nothing even if the domain now has 30; posting 60 is written while the domain still has
// 42, and fails the whole save if it has 30.
asio::awaitable<Status> write_password_policy(DirectoryConnection& conn, PasswordPolicy policy, ShownPolicy shown) {
  // The plan refers to this string while the write also takes it as an argument, so it is const
  // and passed on without being moved from.
  const std::string prefix = "Failed to update the password policy: ";
  const std::string base_dn = conn.base_dn;
  PlanChange plan = [&](const std::optional<Entry>& domain) -> ChangePlan {
    if (!domain) return fail(kDomainObjectMissing);
    auto wanted = policy_modifications(policy, stored_policy(*domain));
    if (!wanted) return std::move(wanted).take_error();
    const auto posted = policy_values(policy);
    // Converted to form units, as the posted values are, so all three sides of the comparison
    // count alike.
    const auto now = policy_values(read_policy_entry(*domain));
    const auto& names = policy_attributes();
    std::vector<Mod> mods;
    for (size_t i = 0; i < names.size(); ++i) {
      if (shown[i] && posted[i] == *shown[i]) continue;  // left as shown: never written
      // A field without a shown value fails here too, as there is nothing to compare the domain
      // with. Failing returns no modifications at all, so fields already collected are not sent
      // either.
      if (!shown[i] || now[i] != *shown[i]) return fail(changed_meanwhile_text(prefix, base_dn));
      std::optional<std::string> read;
      if (const auto& values = attr_values(*domain, names[i]); !values.empty()) read = values.front();
      // Swapping against the value just read covers the time between this comparison and the
      // modify.
      for (auto& m : swap_value(names[i], read, std::move((*wanted)[i].values.front()))) mods.push_back(std::move(m));
    }
    return std::optional<std::vector<Mod>>{std::move(mods)};
  };
  // All nine attributes are read, not just the five of the other overload, because any field may
  // have to be compared with its current value.
  EntryRead read{conn.base_dn, policy_attributes()};
  co_return co_await write_while_unchanged(conn.handle, std::move(read), prefix, std::move(plan));
}

}  // namespace dorvane::directory
