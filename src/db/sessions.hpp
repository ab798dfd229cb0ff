#pragma once
// The rows of `sessions`. Every function takes the session key, the SHA-256 digest the table
// stores in place of the token (src/auth makes it from the cookie); the token itself never
// reaches the store.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "util/result.hpp"

namespace dorvane::db {

namespace asio = boost::asio;

inline constexpr std::string_view kSelectSessionId = "SELECT id FROM sessions WHERE token = ?";
inline constexpr std::string_view kSelectSessionUsername = "SELECT username FROM sessions WHERE token = ?";
inline constexpr std::string_view kDeleteSession = "DELETE FROM sessions WHERE token = ?";
inline constexpr std::string_view kInsertSessionWhileHashHolds =
    "INSERT INTO sessions (token, created_at, username)\n"
    "         SELECT ?, ?, ? WHERE EXISTS (SELECT 1 FROM users WHERE username = ? AND password_hash = ?)";
// All but the newest kSessionsPerAdmin of one administrator's sessions (oldest by created_at,
// the row id breaking ties within one second).
inline constexpr std::string_view kDeleteSessionsPastShare =
    "DELETE FROM sessions WHERE username = ? AND id NOT IN\n"
    "         (SELECT id FROM sessions WHERE username = ? ORDER BY created_at DESC, id DESC LIMIT ?)";

// The sessions one administrator holds at most; a sign-in past that ends the oldest.
inline constexpr int64_t kSessionsPerAdmin = 64;

// Yes when a row holds that key.
asio::awaitable<Result<bool>> session_exists(Pool& pool, std::string key);

// Log-in's insert: only while the account still holds the hash the password was checked
// against, in one statement, so that a removal or a password change that comes between the
// check and the insert leaves no session behind (the removal ends the sessions it finds, the
// insert finds no account). Gives false when nothing was inserted. In the same transaction the
// administrator's oldest sessions past `share` are ended, so no account ever holds more than
// `share` of them, however often it signs in.
asio::awaitable<Result<bool>> insert_session_while_hash_holds(Pool& pool, std::string key, int64_t created_at,
                                                              std::string username, std::string verified_hash,
                                                              int64_t share = kSessionsPerAdmin);

asio::awaitable<Status> delete_session(Pool& pool, std::string key);

// The row that holds the key, when one does, and its `username` (none when the column is NULL,
// in a row from before the column existed): what the guard reads once per request.
struct SessionRow {
  std::optional<std::string> username;
};
asio::awaitable<Result<std::optional<SessionRow>>> find_session(Pool& pool, std::string key);

// The row's `username`: none when no row holds the key or the column is NULL (a row from
// before the column existed).
asio::awaitable<Result<std::optional<std::string>>> session_username(Pool& pool, std::string key);

}  // namespace dorvane::db
