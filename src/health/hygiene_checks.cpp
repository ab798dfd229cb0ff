/*
 * Turns two directory searches, for inactive computers and for risky password flags, into check
 * results that can carry an offered repair. Each coroutine just runs its search and hands the
 * outcome, success or failure, to a plain function that judges it, so the rules and wording work
 * without a connection. A failed search gives a skip. Otherwise detail lines come first, then the
 * status, and last, where one applies, a fix group pairing a key made from each account's DN with
 * a readable label.
 */
#include "health/hygiene_checks.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "remediate/fix.hpp"

namespace dorvane::health {

namespace {

HealthCheck new_stale_check() { return new_check("stale_computers", "Hygiene", "Stale computer accounts"); }
HealthCheck new_flags_check() { return new_check("password_hygiene", "Hygiene", "Account password flags"); }

// "{name} — last logon {days} days ago": a stale computer's line and its fix target's label.
std::string last_logon_label(const directory::StaleComputer& c) {
  return fmt::format("{} — last logon {} days ago", c.name, c.days);
}

}  // namespace

// Works through the whole scan, not just the computers the report lists, so more accounts can be
// offered than are shown by name. Three stale computers of which one is a DC give two targets; if
// the DC is the only one, there is no group although the check still warns.
std::optional<FixGroup> stale_fix_group(const directory::StaleScan& scan) {
  std::vector<FixTarget> targets;
  for (const auto& c : scan.computers) {
    // Disabling a controller's own account would stop it from authenticating to the others.
    if (c.is_dc) continue;
    targets.push_back(FixTarget{remediate::stale_target_key(c.dn), last_logon_label(c)});
  }
  if (targets.empty()) return std::nullopt;
  return FixGroup{std::string(remediate::kDisableStaleComputers), std::string(remediate::kDisableStaleComputersLabel),
                  std::string(remediate::kDisableStaleComputersExplain), std::move(targets)};
}

HealthCheck stale_computers_from(const Result<directory::StaleScan>& scan) {
  HealthCheck check = new_stale_check();
  if (!scan) return set_status(std::move(check), kStatusSkip, fmt::format("Search failed: {}", scan.error()));
  const auto& computers = scan->computers;
  check = push_detail(std::move(check), fmt::format("{} enabled computer accounts", scan->enabled_computers));
  // Caps the loop at the list limit without running past the end of a shorter list.
  const size_t listed = std::min(computers.size(), kStaleListLimit);
  for (size_t i = 0; i < listed; ++i) {
    const directory::StaleComputer& c = computers[i];
    // Controllers stay in the list and the count; the added words explain why the repair leaves
    // them out.
    check = push_detail(std::move(check), c.is_dc ? last_logon_label(c) + " (a domain controller: not offered for disabling)"
                                                  : last_logon_label(c));
  }
  if (computers.size() > kStaleListLimit)
    check = push_detail(std::move(check), fmt::format("… and {} more", computers.size() - kStaleListLimit));
  if (computers.empty())
    return set_status(std::move(check), kStatusPass,
                      fmt::format("No computer inactive for over {} days", directory::kStaleDays));
  check = set_status(std::move(check), kStatusWarn,
                     fmt::format("{} inactive for over {} days", count_noun(computers.size(), "computer", "computers"),
                                 directory::kStaleDays));
  check = set_remediation(std::move(check),
                          "Disable rather than delete first — a deleted computer account cannot be un-joined cleanly if "
                          "the machine comes back.");
  return push_fix(std::move(check), stale_fix_group(*scan));
}

asio::awaitable<HealthCheck> stale_computers(Handle& handle, const HealthContext& ctx) {
  auto scan = co_await directory::find_stale_computers(handle, ctx.base_dn);
  co_return stale_computers_from(scan);
}

std::vector<std::string> not_required_names(const std::vector<directory::NotRequiredAccount>& accounts) {
  std::vector<std::string> names;
  names.reserve(accounts.size());
  for (const auto& a : accounts) names.push_back(a.name);
  return names;
}

std::optional<FixGroup> notreqd_fix_group(const directory::PasswordFlagScan& scan) {
  if (scan.not_required.empty()) return std::nullopt;
  std::vector<FixTarget> targets;
  for (const auto& a : scan.not_required)
    targets.push_back(FixTarget{remediate::notreqd_target_key(a.dn), fmt::format("{} — password not required", a.name)});
  return FixGroup{std::string(remediate::kClearPasswdNotreqd), std::string(remediate::kClearPasswdNotreqdLabel),
                  std::string(remediate::kClearPasswdNotreqdExplain), std::move(targets)};
}

HealthCheck password_hygiene_from(const Result<directory::PasswordFlagScan>& scan) {
  HealthCheck check = new_flags_check();
  if (!scan) return set_status(std::move(check), kStatusSkip, fmt::format("Search failed: {}", scan.error()));
  check = push_detail(std::move(check), fmt::format("{} enabled user accounts", scan->enabled_users));
  if (!scan->never_expires.empty())
    check = push_detail(std::move(check), fmt::format("Password never expires: {}", fmt::join(scan->never_expires, ", ")));
  // fmt::join refers to the name list without copying it; the temporary lives until the statement
  // ends, so the join has to be formatted here and not stored for later.
  if (!scan->not_required.empty())
    check = push_detail(std::move(check),
                        fmt::format("Password not required: {}", fmt::join(not_required_names(scan->not_required), ", ")));
  // For information: this count does not influence the status.
  if (scan->must_change != 0)
    check = push_detail(std::move(check), fmt::format("{} must change password at next logon", scan->must_change));

  // The worst finding sets the status. With 2 accounts needing no password and 7 whose passwords
  // never expire, the check fails on the 2, and the 7 remain in the detail lines.
  if (!scan->not_required.empty()) {
    check = set_status(std::move(check), kStatusFail,
                       fmt::format("{} can have an empty password",
                                   count_noun(scan->not_required.size(), "account", "accounts")));
    check = set_remediation(std::move(check),
                            "Clear the PASSWD_NOTREQD flag (0x0020) on these accounts and set a real password.");
    // The list is not empty on this path, so a group is always returned.
    return push_fix(std::move(check), notreqd_fix_group(*scan));
  }
  // This warning carries no fix group, because a non-expiring password may be intended.
  if (!scan->never_expires.empty()) {
    check = set_status(std::move(check), kStatusWarn,
                       fmt::format("{} with non-expiring passwords",
                                   count_noun(scan->never_expires.size(), "account", "accounts")));
    return set_remediation(std::move(check),
                           "Service accounts are the usual reason. Confirm each is intentional and rotate them on a "
                           "schedule.");
  }
  return set_status(std::move(check), kStatusPass, "No accounts with weak password flags");
}

asio::awaitable<HealthCheck> password_hygiene(Handle& handle, const HealthContext& ctx) {
  auto scan = co_await directory::find_password_flags(handle, ctx.base_dn);
  co_return password_hygiene_from(scan);
}

}  // namespace dorvane::health
