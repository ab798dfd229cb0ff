/*
 * Finds accounts that hold more power than they should, in two independent checks. The delegation
 * check searches for a control flag, sets domain controllers aside by their primary group and
 * warns about the names left over. The privileged-group check grades a scan made by the directory
 * layer and turns the removable memberships of its findings into fix targets. Both split the
 * awaited read from the judgement, but they treat a failed read differently: delegation skips,
 * privileged groups fails.
 */
#include "health/privilege_checks.hpp"

#include <utility>

#include <fmt/format.h>

#include "directory/lookups.hpp"
#include "remediate/fix.hpp"

namespace dorvane::health {

namespace {

HealthCheck new_delegation_check() { return new_check("delegation", "Security", "Unconstrained delegation"); }
HealthCheck new_privileged_check() { return new_check("privileged_groups", "Security", "Privileged group membership"); }

// A domain controller's account: its primary group is Domain Controllers.
bool is_dc_entry(const Entry& entry) {
  return directory::attr_i64(entry, "primaryGroupID") == directory::kDcPrimaryGroupId;
}

}  // namespace

std::vector<std::string> non_dc_names(const std::vector<Entry>& flagged) {
  std::vector<std::string> names;
  for (const auto& entry : flagged) {
    // Controllers are dropped here because delegation_from counts them itself and reports them as
    // legitimate holders of the flag.
    if (is_dc_entry(entry)) continue;
    std::string name = directory::first_attr(entry, "sAMAccountName");
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

HealthCheck delegation_from(const Result<std::vector<Entry>>& flagged) {
  HealthCheck check = new_delegation_check();
  if (!flagged) return set_status(std::move(check), kStatusSkip, fmt::format("Search failed: {}", flagged.error()));
  uint64_t dcs = 0;
  for (const auto& entry : *flagged)
    if (is_dc_entry(entry)) ++dcs;
  const std::vector<std::string> names = non_dc_names(*flagged);
  // Pushed before the pass is decided, so the number of controllers is shown on a pass as well.
  check = push_detail(std::move(check),
                      fmt::format("{} hold the flag legitimately", count_noun(dcs, "domain controller", "domain controllers")));
  if (names.empty()) return set_status(std::move(check), kStatusPass, "Only domain controllers are trusted for delegation");
  for (const auto& name : names) check = push_detail(std::move(check), fmt::format("Unconstrained: {}", name));
  check = set_status(std::move(check), kStatusWarn,
                     fmt::format("{} outside the DCs", count_noun(names.size(), "account", "accounts")));
  return set_remediation(std::move(check),
                         "Replace unconstrained delegation with constrained delegation (msDS-AllowedToDelegateTo), or "
                         "clear the flag if it is not needed.");
}

asio::awaitable<HealthCheck> delegation(Handle& handle, const HealthContext& ctx) {
  std::vector<std::string> attrs{"sAMAccountName", "primaryGroupID"};
  // The server filters on the flag alone and returns controllers too, so primaryGroupID is
  // requested for is_dc_entry to tell them apart.
  auto flagged = co_await directory::search_entries(
      handle, ctx.base_dn, Scope::Subtree,
      directory::account_control_bits_filter(directory::kTrustedForDelegation), std::move(attrs));
  co_return delegation_from(flagged);
}

// Works per membership, not per account: a finding with two entries in `via` gives two targets
// that can be chosen separately.
std::optional<FixGroup> privileged_fix_group(const directory::PrivilegedScan& scan) {
  std::vector<FixTarget> targets;
  for (const auto& finding : scan.findings) {
    for (const auto& m : finding.via) {
      // The short label serves when the group to leave is itself the only privileged group held.
      // With a nested group the two differ, and the label names both, as in "Remove bob from
      // Helpdesk (grants Domain Admins)".
      std::string label = finding.groups.size() == 1 && finding.groups.front() == m.group_name
                              ? fmt::format("Remove {} from {}", finding.name, m.group_name)
                              : fmt::format("Remove {} from {} (grants {})", finding.name, m.group_name,
                                            fmt::join(finding.groups, ", "));
      // The key is derived from the account's DN and the group's DN together, so one account's
      // memberships in different groups are told apart.
      targets.push_back(FixTarget{remediate::unprivilege_target_key(finding.dn, m.group_dn), std::move(label)});
    }
  }
  // Findings held only through a primary group have an empty `via` and add no target, so a scan
  // with findings can still end here without a fix.
  if (targets.empty()) return std::nullopt;
  return FixGroup{std::string(remediate::kRemoveDisabledPrivileged), std::string(remediate::kRemoveDisabledPrivilegedLabel),
                  std::string(remediate::kRemoveDisabledPrivilegedExplain), std::move(targets)};
}

HealthCheck privileged_groups_from(const directory::PrivilegedScan& scan) {
  HealthCheck check = new_privileged_check();
  for (const auto& group : scan.groups)
    check = push_detail(std::move(check), fmt::format("{}: {}", group.name, count_noun(group.count, "account", "accounts")));
  for (const auto& f : scan.findings) {
    const std::string groups = fmt::format("{}", fmt::join(f.groups, ", "));
    // An empty `via` means there is no membership to remove, so the line tells the administrator
    // where to change the primary group by hand.
    check = push_detail(std::move(check),
                        f.via.empty() ? fmt::format("Disabled but still privileged: {} (in {}, through its primary group — "
                                                    "change that in the account's properties)",
                                                    f.name, groups)
                                      : fmt::format("Disabled but still privileged: {} (in {})", f.name, groups));
  }

  // Findings are judged first, so a disabled account is reported whatever the value of
  // members_seen.
  if (!scan.findings.empty()) {
    check = set_status(std::move(check), kStatusWarn,
                       fmt::format("{} disabled but still in a privileged group",
                                   count_noun(scan.findings.size(), "account", "accounts")));
    check = set_remediation(std::move(check),
                            "A disabled account in Domain Admins is a re-enable away from full control. Remove the "
                            "membership rather than relying on the disabled flag.");
    return push_fix(std::move(check), privileged_fix_group(scan));
  }
  // Seeing no member at all is no evidence that the groups are in order, so this is a skip and not
  // a pass.
  if (scan.members_seen == 0)
    return set_status(std::move(check), kStatusSkip, "No privileged groups readable with this bind account");
  return set_status(std::move(check), kStatusPass,
                    fmt::format("{} across the four privileged groups, nested groups expanded, all enabled",
                                count_noun(scan.members_seen, "account", "accounts")));
}

HealthCheck privileged_groups_from(const Result<directory::PrivilegedScan>& scan) {
  // A group that could not be read may hold the very account the check looks for.
  if (!scan) return set_status(new_privileged_check(), kStatusFail, scan.error());
  // The dereferenced value selects the PrivilegedScan overload above, so this is not a recursive
  // call.
  return privileged_groups_from(*scan);
}

asio::awaitable<HealthCheck> privileged_groups(Handle& handle, const HealthContext& ctx) {
  // A failed scan gives fail here, but run_health_checks replaces the check with a skip when the
  // connection had ended by then.
  auto scan = co_await directory::find_disabled_privileged(handle, ctx.base_dn);
  co_return privileged_groups_from(scan);
}

}  // namespace dorvane::health
