#include "db/records.hpp"

namespace dorvane {

nlohmann::ordered_json server_context(const Server& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["name"] = s.name;
  j["ldap_url"] = s.ldap_url;
  j["bind_dn"] = s.bind_dn;
  j["skip_tls"] = s.skip_tls;
  return j;
}

nlohmann::ordered_json audit_entry_context(const AuditEntry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["ts"] = e.ts;
  j["actor"] = e.actor;
  j["action"] = e.action;
  j["target"] = e.target;
  j["server_id"] = e.server_id ? nlohmann::ordered_json(*e.server_id) : nlohmann::ordered_json();
  j["server_name"] = e.server_name ? nlohmann::ordered_json(*e.server_name) : nlohmann::ordered_json();
  j["result"] = e.result;
  j["detail"] = e.detail ? nlohmann::ordered_json(*e.detail) : nlohmann::ordered_json();
  return j;
}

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
  DORVANE_TRY_FIELD(e.server_name, row.opt_text("server_name"));
  DORVANE_TRY_FIELD(e.result, row.text("result"));
  DORVANE_TRY_FIELD(e.detail, row.opt_text("detail"));
  return e;
}

#undef DORVANE_TRY_FIELD

}  // namespace db
}  // namespace dorvane
