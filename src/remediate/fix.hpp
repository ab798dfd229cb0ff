#pragma once
// The automatic fixes of the health report. Outward, a fix is a FixGroup under its check (a
// kind, a button label, an explanation, selectable targets); inward, it is a `Fix`: one change
// of one directory entry, rebuilt from the directory whenever the fix page previews or applies.
// A target key ties the two: a short hash of the target's identity (its DNs, case ignored)
// carried through the browser as a check box value. Everything here is pure.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace dorvane::remediate {

// std::visit over the four fix variants, one lambda each.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The four fix kinds, as the health page posts them back. Each change of a fix is of its kind.
enum class FixKind { RemoveDisabledPrivileged, ClearPasswdNotreqd, DisableStaleComputers, ZeroMachineQuota };
inline constexpr std::string_view kRemoveDisabledPrivileged = "remove_disabled_privileged";
inline constexpr std::string_view kClearPasswdNotreqd = "clear_passwd_notreqd";
inline constexpr std::string_view kDisableStaleComputers = "disable_stale_computers";
inline constexpr std::string_view kZeroMachineQuota = "zero_machine_quota";

// The group labels and explanations the checks show for each kind.
inline constexpr std::string_view kRemoveDisabledPrivilegedLabel = "Remove selected memberships";
inline constexpr std::string_view kRemoveDisabledPrivilegedExplain =
    "Removes the membership that grants the rights. When it comes through a nested group, that is the group the "
    "account leaves \xE2\x80\x94 which also ends whatever else that group grants. Add the membership back on the "
    "Groups page to undo.";
inline constexpr std::string_view kClearPasswdNotreqdLabel = "Require a password on selected accounts";
inline constexpr std::string_view kClearPasswdNotreqdExplain =
    "Clears the PASSWD_NOTREQD flag. An account that currently has an empty password keeps it until it is next set, "
    "so reset its password afterwards.";
inline constexpr std::string_view kDisableStaleComputersLabel = "Disable selected computers";
inline constexpr std::string_view kDisableStaleComputersExplain =
    "Disabled accounts stop authenticating but keep their group memberships and settings. Re-enable one on the "
    "Computers page if the machine comes back.";
inline constexpr std::string_view kZeroMachineQuotaExplain =
    "Only administrators, or accounts they delegate, can then join machines to the domain. Change it back on the "
    "Password Policy page.";

// "Set the machine account quota from {quota} to 0".
std::string zero_machine_quota_label(int64_t quota);

// The single target of the quota fix is never listed; it has this fixed key.
inline constexpr std::string_view kQuotaTargetKey = "quota";

// Delete `member_dn` from the `member` values of `group_dn` (the group the account leaves).
struct RemoveMember {
  std::string member_dn;
  std::string member_name;
  std::string group_dn;
  std::string group_name;
};

// Replace userAccountControl with the value read by the scan, PASSWD_NOTREQD (0x20) cleared.
struct ClearPasswdNotreqd {
  std::string dn;
  std::string name;
  int64_t user_account_control = 0;
};

// Replace userAccountControl with the value read by the scan, ACCOUNTDISABLE (0x2) set.
struct DisableComputer {
  std::string dn;
  std::string name;
  int64_t days = 0;  // since the last logon
  int64_t user_account_control = 0;
};

// Replace ms-DS-MachineAccountQuota of the domain object with 0.
struct MachineQuota {
  std::string base_dn;
  int64_t old_quota = 0;
};

using Fix = std::variant<RemoveMember, ClearPasswdNotreqd, DisableComputer, MachineQuota>;

// The key of a target: FNV-1a (64 bits) of the lower-cased key word and, for each part, a 0xFF
// byte and the lower-cased part (full Unicode lower-casing), as 16 lower-case hex digits.
std::string target_key(std::string_view word, std::initializer_list<std::string_view> parts);

std::string stale_target_key(std::string_view computer_dn);
std::string notreqd_target_key(std::string_view account_dn);
std::string unprivilege_target_key(std::string_view account_dn, std::string_view group_dn);

// The line that describes the change, in the preview and in the outcome list.
std::string fix_description(const Fix& fix);

// What the audit row of the change records: the kind of its fix (the fix page names the
// action) and its target.
struct FixAudit {
  FixKind kind;
  std::string target;
};
FixAudit fix_audit(const Fix& fix);

}  // namespace dorvane::remediate
