#include "health/privilege_checks.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "directory/account_control.hpp"
#include "directory/dn.hpp"
#include "directory/lookups.hpp"
#include "remediate/fix.hpp"
#include "util/text.hpp"

namespace dorvane::health {

namespace {

HealthCheck new_delegation_check() { return new_check("delegation", "Security", "Unconstrained delegation"); }
HealthCheck new_privileged_check() { return new_check("privileged_groups", "Security", "Privileged group membership"); }

bool is_disabled(const Entry& entry) { return (directory::attr_i64(entry, "userAccountControl") & directory::kAccountDisable) != 0; }

// The members of one privileged group to examine, and how they were found.
struct GroupMembers {
  std::vector<Entry> members;
  bool direct = false;  // the nested search failed: only the `member` values were read
};

asio::awaitable<GroupMembers> read_group_members(Handle& handle, const std::string& base_dn, const Entry& group) {
  GroupMembers out;
  std::vector<std::string> attrs{"sAMAccountName", "userAccountControl", "memberOf"};
  auto nested = co_await directory::search_entries(
      handle, base_dn, Scope::Subtree,
      fmt::format("(&(objectCategory=person){})", directory::nested_member_of_filter(group.dn)),
      std::move(attrs));
  if (nested) {
    out.members = std::move(nested.value());
    co_return out;
  }
  out.direct = true;
  for (const auto& member_dn : directory::attr_values(group, "member")) {
    std::vector<std::string> member_attrs{"userAccountControl", "sAMAccountName"};
    auto member = co_await directory::read_entry(handle, member_dn, std::move(member_attrs));
    if (member) out.members.push_back(std::move(member.value()));
  }
  co_return out;
}

// Whether the group at `dn` lies, at any depth, inside the privileged group `privileged_dn`.
asio::awaitable<bool> nested_inside(Handle& handle, const std::string& dn, const std::string& privileged_dn) {
  std::vector<std::string> attrs{"cn"};
  auto found = co_await directory::search_entries(
      handle, dn, Scope::Base, directory::nested_member_of_filter(privileged_dn), std::move(attrs));
  co_return found && !found->empty();
}

// The findings with their look-ups by DN (ASCII case ignored), so that merging stays linear.
class FindingSet {
 public:
  void add(const Entry& member, std::string_view group, std::vector<Membership> via) {
    const std::string key = ascii_lower(member.dn);
    auto it = index_.find(key);
    if (it == index_.end()) {
      std::string name = directory::first_attr(member, "sAMAccountName");
      if (name.empty()) name = directory::first_rdn_value(member.dn);
      std::unordered_set<std::string> seen;
      for (const auto& m : via) seen.insert(ascii_lower(m.group_dn));
      index_.emplace(key, findings_.size());
      findings_.push_back(PrivilegedFinding{member.dn, std::move(name), {std::string(group)}, std::move(via)});
      via_seen_.push_back(std::move(seen));
      return;
    }
    PrivilegedFinding& finding = findings_[it->second];
    auto& seen = via_seen_[it->second];
    finding.groups.emplace_back(group);
    for (auto& m : via) {
      if (seen.insert(ascii_lower(m.group_dn)).second) finding.via.push_back(std::move(m));
    }
  }
  std::vector<PrivilegedFinding> take() { return std::move(findings_); }

 private:
  std::vector<PrivilegedFinding> findings_;
  std::vector<std::unordered_set<std::string>> via_seen_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace

std::vector<std::string> non_dc_names(const std::vector<Entry>& flagged) {
  std::vector<std::string> names;
  for (const auto& entry : flagged) {
    if (directory::attr_i64(entry, "primaryGroupID") == directory::kDcPrimaryGroupId) continue;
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
    if (directory::attr_i64(entry, "primaryGroupID") == directory::kDcPrimaryGroupId) ++dcs;
  const std::vector<std::string> names = non_dc_names(*flagged);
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
  auto flagged = co_await directory::search_entries(
      handle, ctx.base_dn, Scope::Subtree,
      directory::account_control_bits_filter(directory::kTrustedForDelegation), std::move(attrs));
  co_return delegation_from(flagged);
}

asio::awaitable<PrivilegedScan> find_disabled_privileged(Handle& handle, std::string base_dn) {
  PrivilegedScan scan;
  FindingSet findings;
  for (std::string_view group_name : directory::kPrivilegedGroups) {
    std::vector<std::string> attrs{"member"};
    auto groups = co_await directory::search_entries(
        handle, base_dn, Scope::Subtree,
        directory::group_named_filter(group_name), std::move(attrs));
    if (!groups || groups->empty()) continue;
    const Entry& group = groups->front();
    const std::string& group_dn = group.dn;
    const std::string group_key = ascii_lower(group_dn);

    GroupMembers found = co_await read_group_members(handle, base_dn, group);
    scan.members_seen += found.members.size();
    if (found.direct) {
      scan.nested_not_followed = true;
      const uint64_t listed = directory::attr_values(group, "member").size();
      scan.notes.push_back(fmt::format("{}: {} (direct only)", group_name, count_noun(listed, "member", "members")));
    } else {
      scan.notes.push_back(fmt::format("{}: {}", group_name, count_noun(found.members.size(), "account", "accounts")));
    }

    for (const auto& member : found.members) {
      if (!is_disabled(member)) continue;
      std::vector<Membership> via;
      if (found.direct) {
        via.push_back(Membership{group_dn, std::string(group_name)});
      } else {
        for (const auto& parent : directory::attr_values(member, "memberOf")) {
          if (ascii_lower(parent) == group_key) {
            via.push_back(Membership{group_dn, std::string(group_name)});
            continue;
          }
          const bool inside = co_await nested_inside(handle, parent, group_dn);
          if (inside) via.push_back(Membership{parent, directory::first_rdn_value(parent)});
        }
      }
      findings.add(member, group_name, std::move(via));
    }
  }
  scan.findings = findings.take();
  co_return scan;
}

std::optional<FixGroup> privileged_fix_group(const PrivilegedScan& scan) {
  std::vector<FixTarget> targets;
  for (const auto& finding : scan.findings) {
    for (const auto& m : finding.via) {
      std::string label = finding.groups.size() == 1 && finding.groups.front() == m.group_name
                              ? fmt::format("Remove {} from {}", finding.name, m.group_name)
                              : fmt::format("Remove {} from {} (grants {})", finding.name, m.group_name,
                                            fmt::join(finding.groups, ", "));
      targets.push_back(FixTarget{remediate::unprivilege_target_key(finding.dn, m.group_dn), std::move(label)});
    }
  }
  if (targets.empty()) return std::nullopt;
  return FixGroup{std::string(remediate::kRemoveDisabledPrivileged), std::string(remediate::kRemoveDisabledPrivilegedLabel),
                  std::string(remediate::kRemoveDisabledPrivilegedExplain), std::move(targets)};
}

HealthCheck privileged_groups_from(const PrivilegedScan& scan) {
  HealthCheck check = new_privileged_check();
  for (const auto& note : scan.notes) check = push_detail(std::move(check), note);
  for (const auto& f : scan.findings) {
    const std::string groups = fmt::format("{}", fmt::join(f.groups, ", "));
    check = push_detail(std::move(check),
                        f.via.empty() ? fmt::format("Disabled but still privileged: {} (in {}, through its primary group — "
                                                    "change that in the account's properties)",
                                                    f.name, groups)
                                      : fmt::format("Disabled but still privileged: {} (in {})", f.name, groups));
  }
  if (scan.nested_not_followed)
    check = push_detail(std::move(check),
                        "Nested groups were not followed: this server did not accept LDAP_MATCHING_RULE_IN_CHAIN.");

  if (!scan.findings.empty()) {
    check = set_status(std::move(check), kStatusWarn,
                       fmt::format("{} disabled but still in a privileged group",
                                   count_noun(scan.findings.size(), "account", "accounts")));
    check = set_remediation(std::move(check),
                            "A disabled account in Domain Admins is a re-enable away from full control. Remove the "
                            "membership rather than relying on the disabled flag.");
    return push_fix(std::move(check), privileged_fix_group(scan));
  }
  if (scan.members_seen == 0)
    return set_status(std::move(check), kStatusSkip, "No privileged groups readable with this bind account");
  if (scan.nested_not_followed)
    return set_status(std::move(check), kStatusPass,
                      fmt::format("{} across the four privileged groups, all enabled",
                                  count_noun(scan.members_seen, "member", "members")));
  return set_status(std::move(check), kStatusPass,
                    fmt::format("{} across the four privileged groups, nested groups expanded, all enabled",
                                count_noun(scan.members_seen, "account", "accounts")));
}

asio::awaitable<HealthCheck> privileged_groups(Handle& handle, const HealthContext& ctx) {
  PrivilegedScan scan = co_await find_disabled_privileged(handle, ctx.base_dn);
  co_return privileged_groups_from(scan);
}

}  // namespace dorvane::health
