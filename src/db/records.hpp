#pragma once
// Records read from the local database, and the readers that build them from rows.
#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace dorvane {

// One registered domain controller (a row of `servers`).
struct Server {
  int64_t id = 0;
  std::string name;
  std::string ldap_url;
  std::string bind_dn;
  std::string bind_password;  // as stored: see secrets for the at-rest form
  bool skip_tls = false;
};

// One row of the audit page.
struct AuditEntry {
  int64_t id = 0;
  int64_t ts = 0;
  std::string actor;
  std::string action;
  std::string target;
  std::optional<int64_t> server_id;
  std::optional<std::string> server_name;
  std::string result;
  std::optional<std::string> detail;
};

namespace db {
Result<Server> server_from_row(const Row& row);
Result<AuditEntry> audit_entry_from_row(const Row& row);
}  // namespace db

}  // namespace dorvane
