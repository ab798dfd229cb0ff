/*
 * Grades three domain-wide settings read over the run's shared handle. Each awaiting function
 * fetches its data and hands it to a `_from` function, which judges it without any I/O. The
 * password policy can end in pass, warn or fail, the other two in pass or warn, and a failed read
 * gives skip in all three. The quota judgement also builds its offered fix from the same number it
 * judged.
 */
#include "health/policy_checks.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "directory/lookups.hpp"
#include "directory/password_policy.hpp"
#include "remediate/fix.hpp"
#include "util/text.hpp"

namespace dorvane::health {

namespace {

HealthCheck new_policy_check() { return new_check("password_policy", "Security", "Password and lockout policy"); }
HealthCheck new_quota_check() { return new_check("machine_account_quota", "Security", "Machine account quota"); }
HealthCheck new_anonymous_check() { return new_check("anonymous_bind", "Security", "Anonymous LDAP access"); }

HealthCheck with_policy_link(HealthCheck check) {
  check.link = CheckLink{"Open Password Policy", "policy"};
  return check;
}

// The UTF-8 text's seventh character (counting characters, not bytes); empty when shorter.
std::string_view seventh_character(std::string_view text) {
  // `i` walks bytes while `index` counts characters. In "0000002" the seventh character is at byte
  // 6; with a two-byte character in front, the same digit would sit at byte 7.
  size_t index = 0;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length of the sequence. A stray continuation byte or an
    // invalid lead counts as one character, so the walk moves forward on malformed text too.
    size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text shrinks to the bytes that remain, so `i` ends
    // exactly at the size.
    if (i + len > text.size()) len = text.size() - i;
    if (index == 6) return text.substr(i, len);
    ++index;
    i += len;
  }
  return {};
}

}  // namespace

HealthCheck password_policy_from(const directory::StoredPolicy& policy) {
  using directory::is_no_limit_interval;
  HealthCheck check = new_policy_check();
  const int64_t min = policy.min_pwd_length;
  const int64_t history = policy.pwd_history_length;
  const int64_t max_age = policy.max_pwd_age;
  const int64_t threshold = policy.lockout_threshold;
  const int64_t duration = policy.lockout_duration;
  // pwd_properties holds several flags, so the complexity bit is masked out and the others are
  // ignored.
  const bool complex = (policy.pwd_properties & directory::kPasswordComplex) != 0;

  check = push_detail(std::move(check), fmt::format("Minimum length: {}", min));
  check = push_detail(std::move(check), fmt::format("Complexity: {}", complex ? "required" : "not required"));
  check = push_detail(std::move(check),
                      history != 0 ? fmt::format("History: {} passwords", history) : std::string("History: not kept"));
  // The no-limit value is tested before the conversion, because it marks the absence of a limit
  // and is not a number of days to print.
  check = push_detail(std::move(check), is_no_limit_interval(max_age)
                                            ? std::string("Maximum age: passwords never expire")
                                            : fmt::format("Maximum age: {} days", directory::ticks_to_days(max_age)));
  if (threshold == 0) {
    check = push_detail(std::move(check), "Lockout: disabled \xE2\x80\x94 password guessing is unlimited");
  } else {
    // A duration without limit means that the lock does not lapse by itself, so it is worded
    // separately and not converted to minutes.
    const std::string how_long = is_no_limit_interval(duration)
                                     ? std::string("until an administrator unlocks")
                                     : fmt::format("{} minutes", directory::ticks_to_minutes(duration));
    check = push_detail(std::move(check), fmt::format("Lockout: after {} bad attempts, for {}", threshold, how_long));
  }

  // Collects the shortfalls that lead to a warning; their order here is their order in the
  // summary.
  std::vector<std::string> weak;
  if (!complex) weak.emplace_back("complexity off");
  if (threshold == 0) weak.emplace_back("no lockout");
  if (is_no_limit_interval(max_age)) weak.emplace_back("no expiry");
  if (history == 0) weak.emplace_back("no history");

  // A zero length outranks the other shortfalls: the check fails at once and `weak` goes unused,
  // though the detail lines above still show the same facts.
  if (min == 0) {
    check = set_status(std::move(check), kStatusFail, "No minimum password length \xE2\x80\x94 an empty password is allowed");
    check = set_remediation(std::move(check),
                            "Set a minimum length with `samba-tool domain passwordsettings set --min-pwd-length=8`, or "
                            "from the Password Policy page.");
    return with_policy_link(std::move(check));
  }
  // Inserted at the front so that length leads the summary: 5 characters with complexity off reads
  // "short minimum length, complexity off". A length of exactly 7 is not short.
  if (min < kWeakMinLength) weak.insert(weak.begin(), "short minimum length");
  if (!weak.empty()) {
    check = set_status(std::move(check), kStatusWarn, fmt::format("Weaker than Samba's defaults: {}", fmt::join(weak, ", ")));
    check = set_remediation(std::move(check),
                            "Samba's own defaults are 7 characters with complexity required and a 42-day maximum age. "
                            "The Password Policy page edits these.");
    return with_policy_link(std::move(check));
  }
  // Reached only with `weak` empty, which is why the text can state complexity and lockout without
  // testing them again.
  return set_status(std::move(check), kStatusPass,
                    fmt::format("Minimum {} characters, complexity required, lockout enabled", min));
}

asio::awaitable<HealthCheck> password_policy(Handle& handle, const HealthContext& ctx) {
  auto policy = co_await directory::read_stored_policy(handle, ctx.base_dn);
  if (!policy) {
    co_return set_status(new_policy_check(), kStatusSkip,
                         fmt::format("Could not read the domain object: {}", policy.error()));
  }
  co_return password_policy_from(*policy);
}

// The target list stays empty because the fix changes one value on the domain and leaves nothing
// to select. The current quota goes into the label only.
std::optional<FixGroup> quota_fix_group(std::optional<int64_t> quota) {
  if (!quota || *quota <= 0) return std::nullopt;
  return FixGroup{std::string(remediate::kZeroMachineQuota), remediate::zero_machine_quota_label(*quota),
                  std::string(remediate::kZeroMachineQuotaExplain), {}};
}

// The argument has two layers: a failed result is a read error, and an empty optional inside a
// good result is an attribute the domain does not hold. Both skip, with different texts, since
// neither gives a number to judge.
HealthCheck machine_account_quota_from(const Result<std::optional<int64_t>>& quota) {
  HealthCheck check = new_quota_check();
  if (!quota) return set_status(std::move(check), kStatusSkip, fmt::format("Could not read domain object: {}", quota.error()));
  if (!quota->has_value()) return set_status(std::move(check), kStatusSkip, "Attribute not set on this domain");
  const int64_t value = **quota;
  check = push_detail(std::move(check), fmt::format("ms-DS-MachineAccountQuota = {}", value));
  // This is the same boundary as in quota_fix_group, so a warning comes with the fix: 0 passes
  // without one, 10 warns and offers it. Change both together.
  if (value <= 0) return set_status(std::move(check), kStatusPass, "Unprivileged users cannot join machines");
  check = set_status(std::move(check), kStatusWarn, fmt::format("Any authenticated user can join {} machines", value));
  check = set_remediation(std::move(check),
                          "Set ms-DS-MachineAccountQuota to 0 and delegate machine joins to a specific group instead.");
  return push_fix(std::move(check), quota_fix_group(value));
}

asio::awaitable<HealthCheck> machine_account_quota(Handle& handle, const HealthContext& ctx) {
  auto quota = co_await directory::read_machine_account_quota(handle, ctx.base_dn);
  co_return machine_account_quota_from(quota);
}

// Only the seventh character decides. "0000002" warns, whereas "001" is too short, yields an empty
// view and passes.
HealthCheck anonymous_bind_from(const Entry& e) {
  HealthCheck check = new_anonymous_check();
  const std::string value = directory::first_attr(e, "dSHeuristics");
  if (value.empty()) {
    check = set_status(std::move(check), kStatusPass, "Anonymous LDAP operations disabled (dSHeuristics unset)");
    return push_detail(std::move(check), "An unset dSHeuristics means the default, which denies anonymous operations.");
  }
  check = push_detail(std::move(check), fmt::format("dSHeuristics = {}", value));
  // The seventh character is fLDAPBlockAnonOps (MS-ADTS); "2" lifts the block.
  if (seventh_character(value) == "2") {
    check = set_status(std::move(check), kStatusWarn, "Anonymous LDAP operations are enabled");
    return set_remediation(std::move(check),
                           "Clear the 7th character of dSHeuristics unless an application genuinely requires anonymous "
                           "binds.");
  }
  return set_status(std::move(check), kStatusPass, "Anonymous LDAP operations disabled");
}

asio::awaitable<HealthCheck> anonymous_bind(Handle& handle, const HealthContext& ctx) {
  std::vector<std::string> attrs{"dSHeuristics"};
  // The object lives in the configuration partition, so its DN is built on config_nc and not on
  // the base_dn that the other two checks use.
  std::string dn = fmt::format("CN=Directory Service,CN=Windows NT,CN=Services,{}", ctx.config_nc);
  auto entry = co_await directory::read_entry(handle, std::move(dn), std::move(attrs));
  if (!entry) {
    co_return set_status(new_anonymous_check(), kStatusSkip,
                         fmt::format("Could not read Directory Service object: {}", entry.error()));
  }
  co_return anonymous_bind_from(*entry);
}

}  // namespace dorvane::health
