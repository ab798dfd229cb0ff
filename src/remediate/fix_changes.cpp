#include "remediate/fix_changes.hpp"

#include <utility>

#include "directory/account_control.hpp"
#include "directory/password_policy.hpp"
#include "directory/write.hpp"

namespace dorvane::remediate {

namespace {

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

std::vector<Fix> unprivilege_changes(const directory::PrivilegedScan& scan, const KeySet& keys) {
  std::vector<Fix> out;
  for (const auto& f : scan.findings)
    for (const auto& m : f.via)
      if (selected(keys, unprivilege_target_key(f.dn, m.group_dn)))
        out.emplace_back(RemoveMember{f.dn, f.name, m.group_dn, m.group_name});
  return out;
}

asio::awaitable<Result<std::vector<Fix>>> find_changes(directory::Handle& handle, std::string base_dn, FixKind kind,
                                                       const KeySet& keys) {
  switch (kind) {
    case FixKind::ZeroMachineQuota: {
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
  co_return std::vector<Fix>{};
}

EntryChange entry_change(const Fix& fix) {
  return std::visit(
      Overloaded{
          [](const DisableComputer& f) {
            const int64_t disabled = directory::toggled_account_control(f.user_account_control, false);
            return EntryChange{f.dn, directory::replace_one("userAccountControl", std::to_string(disabled))};
          },
          [](const ClearPasswdNotreqd& f) {
            const int64_t required = f.user_account_control & ~directory::kPasswdNotreqd;
            return EntryChange{f.dn, directory::replace_one("userAccountControl", std::to_string(required))};
          },
          [](const RemoveMember& f) {
            return EntryChange{f.group_dn, directory::Mod{directory::Mod::Op::Delete, "member", {f.member_dn}}};
          },
          [](const MachineQuota& f) { return EntryChange{f.base_dn, directory::replace_one("ms-DS-MachineAccountQuota", "0")}; },
      },
      fix);
}

asio::awaitable<Status> modify_entry(directory::Handle& handle, std::string dn, std::vector<directory::Mod> mods) {
  auto result = co_await handle.modify(std::move(dn), std::move(mods));
  co_return directory::write_outcome(result, "");
}

asio::awaitable<Status> apply_change(directory::Handle& handle, const Fix& fix) {
  EntryChange change = entry_change(fix);
  std::vector<directory::Mod> mods;
  mods.push_back(std::move(change.mod));
  co_return co_await modify_entry(handle, std::move(change.dn), std::move(mods));
}

}  // namespace dorvane::remediate
