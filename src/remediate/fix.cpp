/*
 * Gives a fix its words and its identity. The key functions hash a target's DNs into the text a
 * check box carries, and fix_changes.cpp calls the same functions on freshly scanned targets, so a
 * change to the hashed bytes makes keys already sent to a browser match nothing. The describing
 * functions visit the Fix variant with one lambda per alternative, so an alternative without a
 * lambda does not compile.
 */
#include "remediate/fix.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace dorvane::remediate {

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// Takes the running hash so that calls chain: hashing "ab" equals hashing "a" and then "b" from
// that result. The loop needs unsigned char, since a negative char would also flip the upper 56
// bits.
uint64_t fnv1a(uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= kFnvPrime;  // modulo 2^64 by unsigned arithmetic
  }
  return hash;
}

}  // namespace

std::string zero_machine_quota_label(int64_t quota) {
  return fmt::format("Set the machine account quota from {} to 0", quota);
}

std::string target_key(std::string_view word, std::initializer_list<std::string_view> parts) {
  uint64_t hash = fnv1a(kFnvOffsetBasis, to_lower_unicode(word));
  for (auto part : parts) {
    // 0xFF never occurs in UTF-8, so it marks where a part starts: {"ab", "c"} and {"a", "bc"}
    // feed different bytes.
    hash = fnv1a(hash, "\xFF");
    hash = fnv1a(hash, to_lower_unicode(part));
  }
  return fmt::format("{:016x}", hash);
}

std::string stale_target_key(std::string_view computer_dn) { return target_key("stale", {computer_dn}); }

std::string notreqd_target_key(std::string_view account_dn) { return target_key("passwd_notreqd", {account_dn}); }

std::string unprivilege_target_key(std::string_view account_dn, std::string_view group_dn) {
  return target_key("unprivilege", {account_dn, group_dn});
}

std::string fix_description(const Fix& fix) {
  return std::visit(
      Overloaded{
          [](const RemoveMember& f) { return fmt::format("Remove {} from {}", f.member_name, f.group_name); },
          [](const ClearPasswdNotreqd& f) { return fmt::format("Require a password for {}", f.name); },
          [](const DisableComputer& f) {
            return fmt::format("Disable computer {} (last logon {} days ago)", f.name, f.days);
          },
          [](const MachineQuota& f) { return fmt::format("Set ms-DS-MachineAccountQuota from {} to 0", f.old_quota); },
      },
      fix);
}

FixAudit fix_audit(const Fix& fix) {
  return std::visit(
      Overloaded{
          [](const RemoveMember& f) {
            return FixAudit{FixKind::RemoveDisabledPrivileged, fmt::format("{} from {}", f.member_name, f.group_name)};
          },
          [](const ClearPasswdNotreqd& f) { return FixAudit{FixKind::ClearPasswdNotreqd, f.name}; },
          [](const DisableComputer& f) { return FixAudit{FixKind::DisableStaleComputers, f.name}; },
          [](const MachineQuota& f) {
            return FixAudit{FixKind::ZeroMachineQuota, fmt::format("{} -> 0", f.old_quota)};
          },
      },
      fix);
}

}  // namespace dorvane::remediate
