/*
 * Condenses directory entries into scans of accounts that need attention. The stale computer and
 * password flag scans each run one search and pass the entries to a function that makes no
 * requests itself, skips disabled accounts and sorts the rest into lists and counts. The
 * privileged scan instead walks each built-in group in turn and keeps only disabled accounts.
 * FindingSet merges what those walks return, so an account reached through several groups ends up
 * as one finding.
 */
#include "directory/account_scans.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "directory/account_control.hpp"
#include "directory/dn.hpp"
#include "directory/entry.hpp"
#include "directory/group_walk.hpp"
#include "directory/lookups.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace dorvane::directory {

namespace {

// The findings with their look-ups by DN (ASCII case ignored), so that merging stays linear.
class FindingSet {
 public:
  // Adds one account found in one privileged group. The first sighting creates the finding; later
  // ones append the group name, without a duplicate check, and the memberships not yet listed. An
  // account should therefore be added once per privileged group.
  void add(const WalkedAccount& member, std::string_view group, std::vector<Membership> via) {
    const std::string key = ascii_lower(member.dn);
    auto it = index_.find(key);
    if (it == index_.end()) {
      std::unordered_set<std::string> seen;
      for (const auto& m : via) seen.insert(ascii_lower(m.group_dn));
      index_.emplace(key, findings_.size());
      findings_.push_back(PrivilegedFinding{member.dn, member.name, {std::string(group)}, std::move(via)});
      via_seen_.push_back(std::move(seen));
      return;
    }
    PrivilegedFinding& finding = findings_[it->second];
    auto& seen = via_seen_[it->second];
    finding.groups.emplace_back(group);
    for (auto& m : via) {
      // Memberships are told apart by group DN alone, so the first name recorded for a group
      // stays. If Domain Admins is nested in Administrators, an account held directly by Domain
      // Admins gets that membership from both walks but lists it once.
      if (seen.insert(ascii_lower(m.group_dn)).second) finding.via.push_back(std::move(m));
    }
  }
  // Leaves index_ pointing at positions that are gone, so nothing may be added after this call.
  std::vector<PrivilegedFinding> take() { return std::move(findings_); }

 private:
  std::vector<PrivilegedFinding> findings_;
  // Runs parallel to findings_: the same position holds the lowercased group DNs already in that
  // finding's via. Both vectors must grow together.
  std::vector<std::unordered_set<std::string>> via_seen_;
  // Lowercased account DN to position in both vectors. Positions stay valid when the vectors
  // reallocate, where pointers would not.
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
    // Ticks become seconds since 1601, then Unix time: 116444737000000000 gives 11644473700, then
    // 100.
    const int64_t last = stamp / kTicksPerSecond - kFiletimeUnixOffset;
    // A logon exactly 7776000 seconds ago is not stale. One second more is, and still shows as 90
    // days because the division below rounds down.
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
  // The clock is read once, after the search, so all computers are measured against the same
  // cutoff.
  co_return stale_scan_from(*entries, unix_now());
}

PasswordFlagScan password_flag_scan_from(const std::vector<Entry>& users) {
  PasswordFlagScan scan;
  for (const auto& entry : users) {
    const int64_t uac = attr_i64(entry, "userAccountControl");
    if ((uac & kAccountDisable) != 0) continue;
    ++scan.enabled_users;
    std::string name = first_attr(entry, "sAMAccountName");
    // The lists are not exclusive: 66080 (65536 + 512 + 32) lands in both. The name is copied here
    // because the next line may move it away.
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

asio::awaitable<Result<PrivilegedScan>> find_disabled_privileged(Handle& handle, std::string base_dn) {
  PrivilegedScan scan;
  FindingSet findings;
  GroupWalker walker(handle, base_dn);
  for (std::string_view group_name : kPrivilegedGroups) {
    std::vector<std::string> attrs{"member"};
    const std::string filter = group_named_filter(group_name);
    auto groups = co_await search_entries(handle, base_dn, Scope::Subtree, filter, std::move(attrs));
    if (!groups) co_return fail(fmt::format("Could not check {}: {}", group_name, groups.error()));
    if (groups->empty()) continue;  // not in this domain (Enterprise and Schema Admins live in the forest root)
    const Entry& group = groups->front();
    auto inside = co_await walker.walk(group, std::string(group_name));
    if (!inside) co_return std::move(inside).take_error();

    // Counted before the disabled check below, so enabled members are included.
    scan.members_seen += inside->accounts.size();
    scan.groups.push_back(PrivilegedGroupRead{std::string(group_name), inside->accounts.size()});
    for (const auto& member : inside->accounts) {
      if (!member.disabled) continue;
      // The memberships that can be removed: each group inside the privileged group (or the
      // group itself) that lists the account.
      std::vector<Membership> via;
      // Holders are positions in inside->groups, where 0 is the privileged group itself and takes
      // its table name; the others are named from their DN. With no holders, via stays empty and
      // the finding is still added.
      for (std::size_t holder : member.holders) {
        const std::string& dn = inside->groups[holder];
        via.push_back(holder == 0 ? Membership{dn, std::string(group_name)} : Membership{dn, first_rdn_value(dn)});
      }
      findings.add(member, group_name, std::move(via));
    }
  }
  scan.findings = findings.take();
  co_return scan;
}

}  // namespace dorvane::directory
