#pragma once
// The audit log: one row of `audit_log` per change an administrator makes through the pages,
// the reader of the audit page, and the catalogue of the actions that the system writes.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "db/records.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace dorvane {

// Every action the system writes, in one place: an area word, a dot and the operation.
namespace audit_action {
// Registered servers.
inline constexpr char kServerCreate[] = "server.create";
inline constexpr char kServerUpdate[] = "server.update";
inline constexpr char kServerDelete[] = "server.delete";
// Administrators and one's own password.
inline constexpr char kSettingsAdminCreate[] = "settings.admin_create";
inline constexpr char kSettingsAdminDelete[] = "settings.admin_delete";
inline constexpr char kSettingsPasswordChange[] = "settings.password_change";
// Users.
inline constexpr char kUserCreate[] = "user.create";
inline constexpr char kUserUpdate[] = "user.update";
inline constexpr char kUserResetPassword[] = "user.reset_password";
inline constexpr char kUserDelete[] = "user.delete";
inline constexpr char kUserEnable[] = "user.enable";
inline constexpr char kUserDisable[] = "user.disable";
inline constexpr char kUserUnlock[] = "user.unlock";
// Groups and their members.
inline constexpr char kGroupCreate[] = "group.create";
inline constexpr char kGroupUpdate[] = "group.update";
inline constexpr char kGroupDelete[] = "group.delete";
inline constexpr char kGroupAddMember[] = "group.add_member";
inline constexpr char kGroupRemoveMember[] = "group.remove_member";
// Computers.
inline constexpr char kComputerDelete[] = "computer.delete";
inline constexpr char kComputerEnable[] = "computer.enable";
inline constexpr char kComputerDisable[] = "computer.disable";
// Organizational units.
inline constexpr char kOuCreate[] = "ou.create";
inline constexpr char kOuRename[] = "ou.rename";
inline constexpr char kOuDelete[] = "ou.delete";
inline constexpr char kOuMoveObject[] = "ou.move_object";
// DNS.
inline constexpr char kDnsZoneCreate[] = "dns.zone_create";
inline constexpr char kDnsZoneDelete[] = "dns.zone_delete";
inline constexpr char kDnsAddRecord[] = "dns.add_record";
inline constexpr char kDnsDeleteRecord[] = "dns.delete_record";
// Group policy objects.
inline constexpr char kGpoCreate[] = "gpo.create";
inline constexpr char kGpoUpdate[] = "gpo.update";
inline constexpr char kGpoDelete[] = "gpo.delete";
inline constexpr char kGpoLink[] = "gpo.link";
inline constexpr char kGpoUnlink[] = "gpo.unlink";
// Password and lockout policy.
inline constexpr char kPolicyUpdate[] = "policy.update";
// Automatic fixes of the health report, one row per change applied (the fix page names the
// action of each change's kind).
inline constexpr char kHealthFixPrefix[] = "health.fix.";
inline constexpr char kHealthFixRemoveMember[] = "health.fix.remove_member";
inline constexpr char kHealthFixClearPasswdNotreqd[] = "health.fix.clear_passwd_notreqd";
inline constexpr char kHealthFixMachineQuota[] = "health.fix.machine_quota";
inline constexpr char kHealthFixDisableComputer[] = "health.fix.disable_computer";

// The whole catalogue (the fix prefix aside), in the order above.
inline constexpr std::array<std::string_view, 39> kAll = {
    kServerCreate, kServerUpdate, kServerDelete, kSettingsAdminCreate, kSettingsAdminDelete,
    kSettingsPasswordChange, kUserCreate, kUserUpdate, kUserResetPassword, kUserDelete, kUserEnable,
    kUserDisable, kUserUnlock, kGroupCreate, kGroupUpdate, kGroupDelete, kGroupAddMember, kGroupRemoveMember,
    kComputerDelete, kComputerEnable, kComputerDisable, kOuCreate, kOuRename, kOuDelete, kOuMoveObject,
    kDnsZoneCreate, kDnsZoneDelete, kDnsAddRecord, kDnsDeleteRecord, kGpoCreate, kGpoUpdate, kGpoDelete,
    kGpoLink, kGpoUnlink, kPolicyUpdate, kHealthFixRemoveMember, kHealthFixClearPasswdNotreqd,
    kHealthFixMachineQuota, kHealthFixDisableComputer,
};
}  // namespace audit_action

namespace db {

namespace asio = boost::asio;

// The number of rows the audit page shows.
inline constexpr int64_t kAuditPageLimit = 500;

inline constexpr std::string_view kInsertAuditRow =
    "INSERT INTO audit_log (ts, actor, action, target, server_id, result, detail)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?)";

inline constexpr std::string_view kSelectRecentAudit =
    "SELECT a.id, a.ts, a.actor, a.action, a.target, a.server_id,\n"
    "                s.name AS server_name, a.result, a.detail\n"
    "         FROM audit_log a\n"
    "         LEFT JOIN servers s ON s.id = a.server_id\n"
    "         ORDER BY a.id DESC\n"
    "         LIMIT ?";

// The result of a row whose change has begun and whose outcome is not written yet. A row that
// keeps it was left by a change that never ended (the process stopped during it).
inline constexpr char kAuditUnderWay[] = "under way";

inline constexpr std::string_view kInsertOpenAuditRow =
    "INSERT INTO audit_log (ts, actor, action, target, server_id, result, detail)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, NULL) RETURNING id";

inline constexpr std::string_view kCompleteAuditRow =
    "UPDATE audit_log SET ts = ?, result = ?, detail = ? WHERE id = ? AND result = ?";

// Writes one row: now in Unix seconds, the actor, action and target, the server id (NULL
// when none), and "success" with a NULL detail, or "failure" with the outcome's text. It
// never fails towards its caller; a row that cannot be written is logged at ERROR (target
// "Dorvane::audit") with the action and the reason. Await it before answering.
asio::awaitable<void> log_audit(Pool& pool, std::string actor, std::string action, std::string target,
                                std::optional<int64_t> server_id, Status outcome);

// The audit row of a change that is committed together with the change (run_audited).
struct AuditRecord {
  std::string actor;
  std::string action;
  std::string target;
  std::optional<int64_t> server_id;
};

// Inserts one audit row on `c` with the insert of log_audit (the time `at`, now unless given,
// the record, and the outcome's result and detail), inside whatever transaction `c` is in.
Status insert_audit_row(Connection& c, const AuditRecord& record, const Status& outcome, int64_t at = unix_now());

// Logs a row that could not be written, as log_audit does (ERROR, "Dorvane::audit", the action
// and the reason); nothing when `written` succeeded.
void log_lost_audit_row(std::string_view action, const Status& written);

// Runs `change` on `c` and writes its audit row in the same BEGIN IMMEDIATE transaction, so
// that a crash keeps both or neither. A change that fails is rolled back and its failure row
// written on its own; a commit that fails counts as the change's failure. The row's own
// failure is logged as log_audit logs it and leaves the change standing. Blocking: run it
// as a pool job. Gives the change's outcome, as audited.
Status run_audited(Connection& c, const AuditRecord& record, const std::function<Status(Connection&)>& change);

// Writes the row of a change about to begin, with the result "under way": a change is sent
// only once its row is held, so that no change is made that the log does not hold. Gives the
// row's id, or why it cannot be written (a full disk, a read-only file, the pool's time-out).
asio::awaitable<Result<int64_t>> open_audit_row(Pool& pool, AuditRecord record);

// Completes an open row with the change's outcome (the time, "success" or "failure" and the
// detail, as log_audit writes them; a success may carry a note as its detail, such as that it
// found its work already done). It never fails towards its caller: a completion that cannot be
// written leaves the row under way and is logged as a lost row is.
asio::awaitable<void> complete_audit_row(Pool& pool, int64_t id, std::string_view action, Status outcome,
                                         std::optional<std::string> note = std::nullopt);

// The newest `limit` rows by id, each with the current name of its server; a row that cannot
// be read fails the whole list.
asio::awaitable<Result<std::vector<AuditEntry>>> recent_audit(Pool& pool, int64_t limit);

}  // namespace db
}  // namespace dorvane
