#pragma once
// The audit log: one row of `audit_log` per change an administrator makes through the pages,
// the reader of the audit page, and the catalogue of the actions that the system writes.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "db/records.hpp"
#include "util/result.hpp"

namespace dorvane {

// Every action the system writes, in one place: an area word, a dot and the operation.
namespace audit_action {
// Registered servers.
inline constexpr char SERVER_CREATE[] = "server.create";
inline constexpr char SERVER_UPDATE[] = "server.update";
inline constexpr char SERVER_DELETE[] = "server.delete";
// Administrators and one's own password.
inline constexpr char SETTINGS_ADMIN_CREATE[] = "settings.admin_create";
inline constexpr char SETTINGS_ADMIN_DELETE[] = "settings.admin_delete";
inline constexpr char SETTINGS_PASSWORD_CHANGE[] = "settings.password_change";
// Users.
inline constexpr char USER_CREATE[] = "user.create";
inline constexpr char USER_UPDATE[] = "user.update";
inline constexpr char USER_RESET_PASSWORD[] = "user.reset_password";
inline constexpr char USER_DELETE[] = "user.delete";
inline constexpr char USER_ENABLE[] = "user.enable";
inline constexpr char USER_DISABLE[] = "user.disable";
inline constexpr char USER_UNLOCK[] = "user.unlock";
// Groups and their members.
inline constexpr char GROUP_CREATE[] = "group.create";
inline constexpr char GROUP_UPDATE[] = "group.update";
inline constexpr char GROUP_DELETE[] = "group.delete";
inline constexpr char GROUP_ADD_MEMBER[] = "group.add_member";
inline constexpr char GROUP_REMOVE_MEMBER[] = "group.remove_member";
// Computers.
inline constexpr char COMPUTER_DELETE[] = "computer.delete";
inline constexpr char COMPUTER_ENABLE[] = "computer.enable";
inline constexpr char COMPUTER_DISABLE[] = "computer.disable";
// Organizational units.
inline constexpr char OU_CREATE[] = "ou.create";
inline constexpr char OU_RENAME[] = "ou.rename";
inline constexpr char OU_DELETE[] = "ou.delete";
inline constexpr char OU_MOVE_OBJECT[] = "ou.move_object";
// DNS.
inline constexpr char DNS_ZONE_CREATE[] = "dns.zone_create";
inline constexpr char DNS_ZONE_DELETE[] = "dns.zone_delete";
inline constexpr char DNS_ADD_RECORD[] = "dns.add_record";
inline constexpr char DNS_DELETE_RECORD[] = "dns.delete_record";
// Group policy objects.
inline constexpr char GPO_CREATE[] = "gpo.create";
inline constexpr char GPO_UPDATE[] = "gpo.update";
inline constexpr char GPO_DELETE[] = "gpo.delete";
inline constexpr char GPO_LINK[] = "gpo.link";
inline constexpr char GPO_UNLINK[] = "gpo.unlink";
// Password and lockout policy.
inline constexpr char POLICY_UPDATE[] = "policy.update";
// Automatic fixes of the health report, one row per change applied.
inline constexpr char HEALTH_FIX_PREFIX[] = "health.fix.";
inline constexpr char HEALTH_FIX_REMOVE_MEMBER[] = "health.fix.remove_member";
inline constexpr char HEALTH_FIX_CLEAR_PASSWD_NOTREQD[] = "health.fix.clear_passwd_notreqd";
inline constexpr char HEALTH_FIX_MACHINE_QUOTA[] = "health.fix.machine_quota";
inline constexpr char HEALTH_FIX_DISABLE_COMPUTER[] = "health.fix.disable_computer";

// The whole catalogue (the fix prefix aside), in the order above.
inline constexpr std::array<std::string_view, 39> ALL = {
    SERVER_CREATE, SERVER_UPDATE, SERVER_DELETE, SETTINGS_ADMIN_CREATE, SETTINGS_ADMIN_DELETE,
    SETTINGS_PASSWORD_CHANGE, USER_CREATE, USER_UPDATE, USER_RESET_PASSWORD, USER_DELETE, USER_ENABLE,
    USER_DISABLE, USER_UNLOCK, GROUP_CREATE, GROUP_UPDATE, GROUP_DELETE, GROUP_ADD_MEMBER, GROUP_REMOVE_MEMBER,
    COMPUTER_DELETE, COMPUTER_ENABLE, COMPUTER_DISABLE, OU_CREATE, OU_RENAME, OU_DELETE, OU_MOVE_OBJECT,
    DNS_ZONE_CREATE, DNS_ZONE_DELETE, DNS_ADD_RECORD, DNS_DELETE_RECORD, GPO_CREATE, GPO_UPDATE, GPO_DELETE,
    GPO_LINK, GPO_UNLINK, POLICY_UPDATE, HEALTH_FIX_REMOVE_MEMBER, HEALTH_FIX_CLEAR_PASSWD_NOTREQD,
    HEALTH_FIX_MACHINE_QUOTA, HEALTH_FIX_DISABLE_COMPUTER,
};
}  // namespace audit_action

namespace db {

namespace asio = boost::asio;

// The number of rows the audit page shows.
inline constexpr int64_t AUDIT_PAGE_LIMIT = 500;

inline constexpr std::string_view INSERT_AUDIT_ROW =
    "INSERT INTO audit_log (ts, actor, action, target, server_id, result, detail)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?)";

inline constexpr std::string_view SELECT_RECENT_AUDIT =
    "SELECT a.id, a.ts, a.actor, a.action, a.target, a.server_id,\n"
    "                s.name AS server_name, a.result, a.detail\n"
    "         FROM audit_log a\n"
    "         LEFT JOIN servers s ON s.id = a.server_id\n"
    "         ORDER BY a.id DESC\n"
    "         LIMIT ?";

// Writes one row: now in Unix seconds, the actor, action and target, the server id (NULL
// when none), and "success" with a NULL detail, or "failure" with the outcome's text. It
// never fails towards its caller; a row that cannot be written is logged at ERROR (target
// "Dorvane::audit") with the action and the reason. Await it before answering.
asio::awaitable<void> log_audit(Pool& pool, std::string actor, std::string action, std::string target,
                                std::optional<int64_t> server_id, Status outcome);

// The newest `limit` rows by id, each with the current name of its server; empty when the
// query or a row fails.
asio::awaitable<std::vector<AuditEntry>> recent_audit(Pool& pool, int64_t limit);

}  // namespace db
}  // namespace dorvane
