/*
 * Turns a posted choice of targets into directory changes and carries them out. find_changes scans
 * the directory again and hands the result to the function for that kind, which recomputes the
 * targets' keys and keeps those found in the posted set. apply_fix then takes one change and
 * checks it against the entry as it reads at that moment, so a change someone else has made since
 * the scan ends as AlreadyInPlace and not as an error. Failures travel back as result values
 * through co_return.
 */
#include "remediate/fix_changes.hpp"

#include <utility>

#include "directory/account_control.hpp"
#include "directory/conditional_write.hpp"
#include "directory/dn.hpp"
#include "directory/lookups.hpp"
#include "directory/entry.hpp"
#include "directory/password_policy.hpp"
#include "directory/write.hpp"

namespace dorvane::remediate {

namespace {

// KeySet orders with std::less<>, so a string_view is looked up directly, without building a
// std::string first.
bool selected(const KeySet& keys, std::string_view key) { return keys.find(key) != keys.end(); }

}  // namespace

std::optional<FixKind> parse_fix_kind(std::string_view text) {
  if (text == kRemoveDisabledPrivileged) return FixKind::RemoveDisabledPrivileged;
  if (text == kClearPasswdNotreqd) return FixKind::ClearPasswdNotreqd;
  if (text == kDisableStaleComputers) return FixKind::DisableStaleComputers;
  if (text == kZeroMachineQuota) return FixKind::ZeroMachineQuota;
  return std::nullopt;
}

std::vector<Fix> quota_changes(std::optional<int64_t> quota, const std::string& base_dn, const KeySet& keys) {
  std::vector<Fix> out;
  // An absent, zero or negative quota gives no change. With a quota of 10 and "quota" among the
  // keys, the result is one MachineQuota holding 10 as the old value.
  if (quota && *quota > 0 && selected(keys, kQuotaTargetKey)) out.emplace_back(MachineQuota{base_dn, *quota});
  return out;
}

std::vector<Fix> stale_changes(const directory::StaleScan& scan, const KeySet& keys) {
  std::vector<Fix> out;
  for (const auto& c : scan.computers) {
    if (c.is_dc) continue;  // a domain controller is never disabled, whatever was posted
    if (selected(keys, stale_target_key(c.dn))) out.emplace_back(DisableComputer{c.dn, c.name, c.days, c.user_account_control});
  }
  return out;
}

std::vector<Fix> notreqd_changes(const directory::PasswordFlagScan& scan, const KeySet& keys) {
  std::vector<Fix> out;
  for (const auto& a : scan.not_required)
    if (selected(keys, notreqd_target_key(a.dn))) out.emplace_back(ClearPasswdNotreqd{a.dn, a.name, a.user_account_control});
  return out;
}

// The key covers account and group together. An account privileged through two groups therefore
// has two keys, and selecting one of them removes that membership alone.
std::vector<Fix> unprivilege_changes(const directory::PrivilegedScan& scan, const KeySet& keys) {
  std::vector<Fix> out;
  for (const auto& f : scan.findings)
    for (const auto& m : f.via)
      if (selected(keys, unprivilege_target_key(f.dn, m.group_dn)))
        out.emplace_back(RemoveMember{f.dn, f.name, m.group_dn, m.group_name});
  return out;
}

// handle and keys are references, and keys is read after the scan has suspended, so the caller
// must keep both alive until the awaitable finishes.
asio::awaitable<Result<std::vector<Fix>>> find_changes(directory::Handle& handle, std::string base_dn, FixKind kind,
                                                       const KeySet& keys) {
  switch (kind) {
    case FixKind::ZeroMachineQuota: {
      // base_dn is not moved here because quota_changes still needs it below; the other kinds move
      // it into their finder.
      auto quota = co_await directory::read_machine_account_quota(handle, base_dn);
      if (!quota) co_return std::move(quota).take_error();
      co_return quota_changes(*quota, base_dn, keys);
    }
    case FixKind::DisableStaleComputers: {
      auto scan = co_await directory::find_stale_computers(handle, std::move(base_dn));
      if (!scan) co_return std::move(scan).take_error();
      co_return stale_changes(*scan, keys);
    }
    case FixKind::ClearPasswdNotreqd: {
      auto scan = co_await directory::find_password_flags(handle, std::move(base_dn));
      if (!scan) co_return std::move(scan).take_error();
      co_return notreqd_changes(*scan, keys);
    }
    case FixKind::RemoveDisabledPrivileged: {
      auto scan = co_await directory::find_disabled_privileged(handle, std::move(base_dn));
      if (!scan) co_return std::move(scan).take_error();
      co_return unprivilege_changes(*scan, keys);
    }
  }
  // Reached only by a FixKind value outside the four cases, which selects nothing.
  co_return std::vector<Fix>{};
}

// The mods go in one request, which LDAP applies as a whole or not at all.
asio::awaitable<Status> modify_entry(directory::Handle& handle, std::string dn, std::vector<directory::Mod> mods) {
  auto result = co_await handle.modify(std::move(dn), std::move(mods));
  co_return directory::write_outcome(result, "");
}

namespace {

constexpr char kMachineAccountQuota[] = "ms-DS-MachineAccountQuota";

asio::awaitable<Result<directory::Written>> zero_machine_quota(directory::Handle& handle, std::string base_dn) {
  directory::PlanChange plan = [](const std::optional<directory::Entry>& domain) -> directory::ChangePlan {
    // Stays empty when the entry is absent or the attribute has no value, so that swap_value can
    // tell this from a value that was read.
    std::optional<std::string> read;
    if (domain) {
      const auto& values = directory::attr_values(*domain, kMachineAccountQuota);
      if (!values.empty()) read = values.front();
    }
    return std::optional<std::vector<directory::Mod>>{directory::swap_value(kMachineAccountQuota, read, "0")};
  };
  directory::EntryRead read{std::move(base_dn), {kMachineAccountQuota}};
  std::string no_prefix;
  co_return co_await directory::write_unless_in_place(handle, std::move(read), std::move(no_prefix), std::move(plan));
}

}  // namespace

// Both Written outcomes become plain success here; only an error is passed on.
asio::awaitable<Status> apply_change(directory::Handle& handle, const Fix& fix) {
  auto written = co_await apply_fix(handle, fix);
  if (!written) co_return std::move(written).take_error();
  co_return Status{};
}

asio::awaitable<Result<directory::Written>> apply_fix(directory::Handle& handle, const Fix& fix) {
  if (const auto* f = std::get_if<DisableComputer>(&fix)) {
    // Works on the value read at apply time, not on the one stored in the Fix. The false asks for
    // the disabled state: 0x1000 becomes 0x1002.
    std::function<int64_t(int64_t)> disable = [](int64_t uac) { return directory::toggled_account_control(uac, false); };
    std::string dn = f->dn, no_prefix;
    co_return co_await directory::account_control_written(handle, std::move(dn), std::move(no_prefix), std::move(disable));
  }
  if (const auto* f = std::get_if<ClearPasswdNotreqd>(&fix)) {
    // Clears the one flag and keeps the other bits: 0x220 becomes 0x200.
    std::function<int64_t(int64_t)> require = [](int64_t uac) { return uac & ~directory::kPasswdNotreqd; };
    std::string dn = f->dn, no_prefix;
    co_return co_await directory::account_control_written(handle, std::move(dn), std::move(no_prefix), std::move(require));
  }
  if (const auto* f = std::get_if<MachineQuota>(&fix)) {
    std::string base_dn = f->base_dn;
    co_return co_await zero_machine_quota(handle, std::move(base_dn));
  }
  // Only RemoveMember is left, as the branches above return. A new variant alternative needs its
  // own branch before this line, or std::get throws.
  const auto& remove = std::get<RemoveMember>(fix);
  std::vector<directory::Mod> mods;
  mods.push_back(directory::Mod{directory::Mod::Op::Delete, "member", {remove.member_dn}});
  // Deleting a member value that is not there succeeds on Samba without a word, so whether the
  // member is still there is asked first: one gone already (another administrator's apply of
  // the same fix) sends nothing.
  std::string group_dn = remove.group_dn;
  // A DN may contain parentheses, an asterisk or a backslash, which have a meaning of their own in
  // a filter, so it is escaped.
  std::string still_member = "(member=" + directory::escape_filter_value(remove.member_dn) + ")";
  // In LDAP "1.1" asks for no attributes; only whether the entry matches counts, so a large
  // group's member list is not fetched.
  std::vector<std::string> no_attrs{"1.1"};
  // Base scope tests the group entry alone. group_dn is not moved, because the modify below uses
  // it again.
  auto found = co_await directory::search_entries(handle, group_dn, directory::Scope::Base, std::move(still_member),
                                                  std::move(no_attrs));
  if (!found) co_return std::move(found).take_error();
  if (found->empty()) co_return directory::Written::AlreadyInPlace;
  auto result = co_await handle.modify(std::move(group_dn), std::move(mods));
  // The member can still vanish between the search and the modify. This test has to come before
  // write_outcome, which would report that answer as a failure.
  if (directory::result_code(result) == ldap::result_code::kNoSuchAttribute) co_return directory::Written::AlreadyInPlace;
  if (auto s = directory::write_outcome(result, ""); !s) co_return std::move(s).take_error();
  co_return directory::Written::Sent;
}

}  // namespace dorvane::remediate
