/*
 * Builds typed records from query rows, looking each column up by name. The first field that is
 * missing or of the wrong type ends the reader with that error, so a caller gets a complete record
 * or none.
 */
#include "db/records.hpp"

namespace dorvane {

namespace db {

#define DORVANE_TRY_FIELD(target, expr) \
  do {                                  \
    auto r_ = (expr);                   \
    if (!r_) return std::move(r_).take_error(); \
    target = std::move(r_.value());     \
  } while (0)

Result<Server> server_from_row(const Row& row) {
  Server s;
  DORVANE_TRY_FIELD(s.id, row.i64("id"));
  DORVANE_TRY_FIELD(s.name, row.text("name"));
  DORVANE_TRY_FIELD(s.ldap_url, row.text("ldap_url"));
  DORVANE_TRY_FIELD(s.bind_dn, row.text("bind_dn"));
  DORVANE_TRY_FIELD(s.bind_password, row.text("bind_password"));
  DORVANE_TRY_FIELD(s.skip_tls, row.boolean("skip_tls"));
  return s;
}

Result<AuditEntry> audit_entry_from_row(const Row& row) {
  AuditEntry e;
  DORVANE_TRY_FIELD(e.id, row.i64("id"));
  DORVANE_TRY_FIELD(e.ts, row.i64("ts"));
  DORVANE_TRY_FIELD(e.actor, row.text("actor"));
  DORVANE_TRY_FIELD(e.action, row.text("action"));
  DORVANE_TRY_FIELD(e.target, row.text("target"));
  DORVANE_TRY_FIELD(e.server_id, row.opt_i64("server_id"));
  // The audit_log table has no such column, so the statement must supply one under this name. NULL
  // gives none, but a missing column is still an error.
  DORVANE_TRY_FIELD(e.server_name, row.opt_text("server_name"));
  DORVANE_TRY_FIELD(e.result, row.text("result"));
  DORVANE_TRY_FIELD(e.detail, row.opt_text("detail"));
  return e;
}

#undef DORVANE_TRY_FIELD

}  // namespace db
}  // namespace dorvane
