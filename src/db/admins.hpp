#pragma once
// The administrator accounts (`users`) and the statements of the set-up, log-in and settings
// pages that touch them. Changes that must not half-happen (the first administrator's
// insert, a removal with its sign-out, a password change with the sign-out of the other
// sessions) run inside one BEGIN IMMEDIATE transaction, which takes the write lock before
// the first read so that no other writer comes between the check and the change.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "util/result.hpp"

namespace dorvane::db {

namespace asio = boost::asio;

inline constexpr std::string_view kCountUsers = "SELECT COUNT(*) as count FROM users";
inline constexpr std::string_view kInsertUser = "INSERT INTO users (username, password_hash) VALUES (?, ?)";
inline constexpr std::string_view kSelectPasswordHash = "SELECT password_hash FROM users WHERE username = ?";
inline constexpr std::string_view kListAdminNames = "SELECT username FROM users ORDER BY username COLLATE NOCASE";
inline constexpr std::string_view kAdminNameTaken = "SELECT 1 FROM users WHERE username = ? COLLATE NOCASE";
inline constexpr std::string_view kAdminExists = "SELECT 1 FROM users WHERE username = ?";
inline constexpr std::string_view kDeleteAdminUnlessLast =
    "DELETE FROM users WHERE username = ? AND (SELECT COUNT(*) FROM users) > 1";
inline constexpr std::string_view kSetAdminPasswordHash = "UPDATE users SET password_hash = ? WHERE username = ?";
inline constexpr std::string_view kDeleteUserSessions = "DELETE FROM sessions WHERE username = ?";
inline constexpr std::string_view kDeleteOtherUserSessions = "DELETE FROM sessions WHERE username = ? AND token != ?";

// Yes when at least one administrator exists.
asio::awaitable<Result<bool>> has_users(Pool& pool);

// The set-up insert: inside one transaction, counts the administrators and inserts this one
// only when there are none. Gives true when it inserted, false when an administrator existed
// already (another set-up came first).
asio::awaitable<Result<bool>> create_first_admin(Pool& pool, std::string username, std::string password_hash);

// Log-in's look-up: the stored hash of that exact name, none when there is no such account.
asio::awaitable<Result<std::optional<std::string>>> login_password_hash(Pool& pool, std::string username);

// The names in case-insensitive order.
asio::awaitable<Result<std::vector<std::string>>> list_admin_names(Pool& pool);

// True when a name equal but for the case of ASCII letters exists.
asio::awaitable<Result<bool>> admin_name_taken(Pool& pool, std::string username);

asio::awaitable<Status> insert_admin(Pool& pool, std::string username, std::string password_hash);

// True when that exact name exists.
asio::awaitable<Result<bool>> admin_exists(Pool& pool, std::string username);

// Removes the administrator unless it is the last one, and ends every session of theirs, in
// one transaction. Gives true when removed, false when it was the last administrator (or
// no longer exists); a failure of either statement changes nothing.
asio::awaitable<Result<bool>> delete_admin_and_sessions(Pool& pool, std::string username);

// The stored hash of the administrator; none when there is no row or the query fails.
asio::awaitable<std::optional<std::string>> admin_password_hash(Pool& pool, std::string username);

// Sets the new hash and ends every other session of that administrator, keeping the one whose
// stored token is `keep_session_key`, in one transaction. Fails with "Your account no longer
// exists." when no row was updated; any failure changes nothing.
inline constexpr std::string_view kAccountGoneMessage = "Your account no longer exists.";
asio::awaitable<Status> change_admin_password(Pool& pool, std::string username, std::string password_hash,
                                              std::string keep_session_key);

// The session deletes of the settings page on a connection already inside a transaction:
// every session of the name, or every one but `keep_session_key`. Gives the rows deleted.
Result<int64_t> delete_admin_sessions(Connection& c, const std::string& username,
                                      const std::optional<std::string>& keep_session_key);

}  // namespace dorvane::db
