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
inline constexpr std::string_view kInsertSession = "INSERT INTO sessions (token, created_at, username) VALUES (?, ?, ?)";
inline constexpr std::string_view kDeleteSession = "DELETE FROM sessions WHERE token = ?";

// Yes when a row holds that key.
asio::awaitable<Result<bool>> session_exists(Pool& pool, std::string key);

asio::awaitable<Status> insert_session(Pool& pool, std::string key, int64_t created_at, std::string username);

asio::awaitable<Status> delete_session(Pool& pool, std::string key);

// The row's `username`: none when no row holds the key or the column is NULL (a row from
// before the column existed).
asio::awaitable<Result<std::optional<std::string>>> session_username(Pool& pool, std::string key);

}  // namespace dorvane::db
