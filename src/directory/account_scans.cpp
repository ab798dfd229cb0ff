#include "directory/account_scans.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "directory/account_control.hpp"
#include "directory/dn.hpp"
#include "directory/entry.hpp"
#include "directory/lookups.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace dorvane::directory {

namespace {

// The members of one privileged group to examine, and how they were found.
struct GroupMembers {
  std::vector<Entry> members;
  bool direct = false;  // the nested search failed: only the `member` values were read
};

asio::awaitable<GroupMembers> read_group_members(Handle& handle, const std::string& base_dn, const Entry& group) {
  GroupMembers out;
  std::vector<std::string> attrs{"sAMAccountName", "userAccountControl", "memberOf"};
  const std::string filter = fmt::format("(&(objectCategory=person){})", nested_member_of_filter(group.dn));
  auto nested = co_await search_entries(handle, base_dn, Scope::Subtree, filter, std::move(attrs));
  if (nested) {
    out.members = std::move(nested.value());
    co_return out;
  }
  out.direct = true;
  for (const auto& member_dn : attr_values(group, "member")) {
    std::vector<std::string> member_attrs{"userAccountControl", "sAMAccountName"};
    auto member = co_await read_entry(handle, member_dn, std::move(member_attrs));
    if (member) out.members.push_back(std::move(member.value()));
  }
  co_return out;
}

// Whether the group at `dn` lies, at any depth, inside the privileged group `privileged_dn`.
asio::awaitable<bool> nested_inside(Handle& handle, const std::string& dn, const std::string& privileged_dn) {
  std::vector<std::string> attrs{"cn"};
  const std::string filter = nested_member_of_filter(privileged_dn);
  auto found = co_await search_entries(handle, dn, Scope::Base, filter, std::move(attrs));
  co_return found && !found->empty();
}

// The findings with their look-ups by DN (ASCII case ignored), so that merging stays linear.
class FindingSet {
 public:
  void add(const Entry& member, std::string_view group, std::vector<Membership> via) {
    const std::string key = ascii_lower(member.dn);
    auto it = index_.find(key);
    if (it == index_.end()) {
      std::string name = first_attr(member, "sAMAccountName");
      if (name.empty()) name = first_rdn_value(member.dn);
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

StaleScan stale_scan_from(const std::vector<Entry>& computers, int64_t now) {
  StaleScan scan;
  const int64_t cutoff = now - kStaleSeconds;
  for (const auto& entry : computers) {
    const int64_t uac = attr_i64(entry, "userAccountControl");
    if ((uac & kAccountDisable) != 0) continue;
    ++scan.enabled_computers;
    const int64_t stamp = attr_i64(entry, "lastLogonTimestamp");
    if (stamp == 0) continue;  // never logged on: not stale
    const int64_t last = stamp / kTicksPerSecond - kFiletimeUnixOffset;
    if (last >= cutoff) continue;
    scan.computers.push_back(StaleComputer{entry.dn, first_attr(entry, "sAMAccountName"), (now - last) / kSecondsPerDay,
                                           uac, is_domain_controller_account(uac)});
  }
  std::stable_sort(scan.computers.begin(), scan.computers.end(),
                   [](const StaleComputer& a, const StaleComputer& b) { return a.days > b.days; });
  return scan;
}

asio::awaitable<Result<StaleScan>> find_stale_computers(Handle& handle, std::string base_dn) {
  std::vector<std::string> attrs{"sAMAccountName", "lastLogonTimestamp", "userAccountControl"};
  auto entries =
      co_await search_entries(handle, std::move(base_dn), Scope::Subtree, kComputersFilter, std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  co_return stale_scan_from(*entries, unix_now());
}

PasswordFlagScan password_flag_scan_from(const std::vector<Entry>& users) {
  PasswordFlagScan scan;
  for (const auto& entry : users) {
    const int64_t uac = attr_i64(entry, "userAccountControl");
    if ((uac & kAccountDisable) != 0) continue;
    ++scan.enabled_users;
    std::string name = first_attr(entry, "sAMAccountName");
    if ((uac & kDontExpirePassword) != 0) scan.never_expires.push_back(name);
    if ((uac & kPasswdNotreqd) != 0) scan.not_required.push_back(NotRequiredAccount{entry.dn, std::move(name), uac});
    if (attr_i64(entry, "pwdLastSet") == 0) ++scan.must_change;
  }
  return scan;
}

asio::awaitable<Result<PasswordFlagScan>> find_password_flags(Handle& handle, std::string base_dn) {
  std::vector<std::string> attrs{"sAMAccountName", "userAccountControl", "pwdLastSet"};
  auto entries =
      co_await search_entries(handle, std::move(base_dn), Scope::Subtree, kUserAccountsFilter, std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  co_return password_flag_scan_from(*entries);
}

asio::awaitable<PrivilegedScan> find_disabled_privileged(Handle& handle, std::string base_dn) {
  PrivilegedScan scan;
  FindingSet findings;
  for (std::string_view group_name : kPrivilegedGroups) {
    std::vector<std::string> attrs{"member"};
    const std::string filter = group_named_filter(group_name);
    auto groups = co_await search_entries(handle, base_dn, Scope::Subtree, filter, std::move(attrs));
    if (!groups || groups->empty()) continue;
    const Entry& group = groups->front();
    const std::string& group_dn = group.dn;
    const std::string group_key = ascii_lower(group_dn);

    GroupMembers found = co_await read_group_members(handle, base_dn, group);
    scan.members_seen += found.members.size();
    if (found.direct) scan.nested_not_followed = true;
    const uint64_t count = found.direct ? attr_values(group, "member").size() : found.members.size();
    scan.groups.push_back(PrivilegedGroupRead{std::string(group_name), count, found.direct});

    for (const auto& member : found.members) {
      if (account_enabled(member, UnreadableControl::ShowsEnabled)) continue;  // unreadable: not disabled
      std::vector<Membership> via;
      if (found.direct) {
        via.push_back(Membership{group_dn, std::string(group_name)});
      } else {
        for (const auto& parent : attr_values(member, "memberOf")) {
          if (ascii_lower(parent) == group_key) {
            via.push_back(Membership{group_dn, std::string(group_name)});
            continue;
          }
          const bool inside = co_await nested_inside(handle, parent, group_dn);
          if (inside) via.push_back(Membership{parent, first_rdn_value(parent)});
        }
      }
      findings.add(member, group_name, std::move(via));
    }
  }
  scan.findings = findings.take();
  co_return scan;
}

}  // namespace dorvane::directory
