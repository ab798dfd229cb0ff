#pragma once
// The six statements that every start runs, in order, to create or bring up the schema.
#include <array>
#include <string_view>

#include "db/pool.hpp"

namespace dorvane::db {

inline constexpr std::string_view kCreateUsers =
    "CREATE TABLE IF NOT EXISTS users (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            username TEXT UNIQUE NOT NULL,\n"
    "            password_hash TEXT NOT NULL\n"
    "        )";

inline constexpr std::string_view kCreateServers =
    "CREATE TABLE IF NOT EXISTS servers (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            name TEXT NOT NULL,\n"
    "            ldap_url TEXT NOT NULL,\n"
    "            bind_dn TEXT NOT NULL,\n"
    "            bind_password TEXT NOT NULL,\n"
    "            skip_tls BOOLEAN NOT NULL DEFAULT 0\n"
    "        )";

inline constexpr std::string_view kCreateSessions =
    "CREATE TABLE IF NOT EXISTS sessions (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            token TEXT UNIQUE NOT NULL,\n"
    "            created_at INTEGER NOT NULL\n"
    "        )";

// Fails on every start after the first, when the column exists; its result is ignored.
inline constexpr std::string_view kAddSessionUsername = "ALTER TABLE sessions ADD COLUMN username TEXT";

// Sessions from before the column existed are signed out.
inline constexpr std::string_view kDeleteAnonymousSessions = "DELETE FROM sessions WHERE username IS NULL";

inline constexpr std::string_view kCreateAuditLog =
    "CREATE TABLE IF NOT EXISTS audit_log (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            ts INTEGER NOT NULL,\n"
    "            actor TEXT NOT NULL,\n"
    "            action TEXT NOT NULL,\n"
    "            target TEXT NOT NULL,\n"
    "            server_id INTEGER,\n"
    "            result TEXT NOT NULL,\n"
    "            detail TEXT\n"
    "        )";

inline constexpr std::array<std::string_view, 6> kStartupStatements = {
    kCreateUsers, kCreateServers, kCreateSessions, kAddSessionUsername, kDeleteAnonymousSessions, kCreateAuditLog};

// Runs the six statements in order; the fourth one's failure is ignored.
Status init_db(Pool& pool);

}  // namespace dorvane::db
