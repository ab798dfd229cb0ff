/*
 * Turns directory rows and store records into the JSON objects that the page templates read. Each
 * overload names its keys by hand, so a field added to a row stays off the pages until it is added
 * here too. Overloads build on one another where rows nest: a DNS node converts its records
 * through the record overload. The functions keep no state and can be called in any order.
 */
#include "handlers/row_json.hpp"

#include <utility>

#include "directory/computers.hpp"
#include "directory/dn_name_row.hpp"
#include "directory/dns_records.hpp"
#include "directory/gplink.hpp"
#include "directory/gpo_links.hpp"
#include "directory/gpos.hpp"
#include "directory/groups.hpp"
#include "directory/ous.hpp"
#include "directory/password_policy.hpp"
#include "directory/users.hpp"

namespace dorvane::pages {

namespace {

// A user row's value: its members in their order, the object's room reserved at once and each
// member appended without a look-up (the names are distinct). The users page lists every
// account of a domain, so this is the one row built for speed.
template <class Row>
Json user_row_json(Row&& r) {
  Json j = Json::object();
  // The reference reaches the object's own storage, which appends at the end. It needs the value
  // to be an object already; on a null value get_ref would throw.
  auto& members = j.get_ref<Json::object_t&>();
  // Nine matches the appends below. A tenth member would still work, but could make the storage
  // grow and move its members.
  members.reserve(9);
  // Forwarding the row many times is sound because each line takes a different member: an rvalue
  // row gives up that one text, a const row is copied. Appending skips the duplicate check, so a
  // name used twice would appear twice in the object.
  members.emplace_back("dn", std::forward<Row>(r).dn);
  members.emplace_back("username", std::forward<Row>(r).username);
  members.emplace_back("first_name", std::forward<Row>(r).first_name);
  members.emplace_back("last_name", std::forward<Row>(r).last_name);
  members.emplace_back("display_name", std::forward<Row>(r).display_name);
  members.emplace_back("email", std::forward<Row>(r).email);
  members.emplace_back("enabled", r.enabled);
  members.emplace_back("locked", r.locked);
  members.emplace_back("bad_pwd_count", r.bad_pwd_count);
  return j;
}

}  // namespace

Json to_json(const directory::UserRow& row) { return user_row_json(row); }
// A named rvalue reference is itself an lvalue, so without std::move the template would copy the
// texts.
Json to_json(directory::UserRow&& row) { return user_row_json(std::move(row)); }

Json to_json(const directory::GroupRow& row) {
  // A braced list whose elements are all pairs starting with a string becomes an object, not an
  // array.
  return Json{{"dn", row.dn},
              {"name", row.name},
              {"description", row.description},
              {"group_type", row.group_type},
              {"group_type_label", row.group_type_label},
              {"member_count", row.member_count}};
}

Json to_json(const directory::ComputerRow& row) {
  return Json{{"dn", row.dn},
              {"name", row.name},
              {"sam_account", row.sam_account},
              {"dns_hostname", row.dns_hostname},
              {"os", row.os},
              {"os_version", row.os_version},
              {"enabled", row.enabled}};
}

Json to_json(const directory::OuRow& row) {
  return Json{{"dn", row.dn}, {"name", row.name}, {"description", row.description}, {"depth", row.depth}};
}

Json to_json(const directory::DnNameRow& row) { return Json{{"dn", row.dn}, {"name", row.name}}; }

Json to_json(const directory::GpoRow& row) {
  return Json{{"dn", row.dn},
              {"guid", row.guid},
              {"guid_url", row.guid_url},
              {"display_name", row.display_name},
              {"flags", row.flags},
              {"version", row.version},
              {"file_sys_path", row.file_sys_path},
              {"status_label", row.status_label}};
}

Json to_json(const directory::GpoLinkRow& row) {
  return Json{{"ou_dn", row.ou_dn},
              {"ou_name", row.ou_name},
              {"link_flags", row.link_flags},
              {"link_status", row.link_status}};
}

Json to_json(const directory::GpLinkEntry& link) { return Json{{"dn", link.dn}, {"flags", link.flags}}; }

Json to_json(const directory::DnsRecordRow& row) {
  return Json{{"node_name", row.node_name},
              {"record_type", row.record_type},
              {"value", row.value},
              {"ttl", row.ttl},
              {"raw_hex", row.raw_hex}};
}

Json to_json(const directory::DnsNodeRow& node) {
  // Starting from an array rather than a null value makes a node without records give an empty
  // list.
  Json records = Json::array();
  for (const auto& r : node.records) records.push_back(to_json(r));
  return Json{{"name", node.name}, {"records", std::move(records)}};
}

Json to_json(const directory::PasswordPolicy& policy) {
  return Json{{"min_length", policy.min_length},
              {"complexity", policy.complexity},
              {"history", policy.history},
              {"max_age_days", policy.max_age_days},
              {"min_age_days", policy.min_age_days},
              {"lockout_threshold", policy.lockout_threshold},
              {"lockout_minutes", policy.lockout_minutes},
              {"observation_minutes", policy.observation_minutes},
              {"machine_account_quota", policy.machine_account_quota}};
}

Json to_json(const Server& server) {
  // The bind password is left out on purpose of the keys; listing it here would send it to the
  // templates.
  return Json{{"id", server.id},
              {"name", server.name},
              {"ldap_url", server.ldap_url},
              {"bind_dn", server.bind_dn},
              {"skip_tls", server.skip_tls}};
}

Json to_json(const AuditEntry& entry) {
  // Generic because the optional fields differ in type. Both branches give a Json, as the
  // conditional needs: a present but empty text stays "", and only an absent value becomes null.
  const auto or_null = [](const auto& value) { return value ? Json(*value) : Json(); };
  return Json{{"id", entry.id},
              {"ts", entry.ts},
              {"actor", entry.actor},
              {"action", entry.action},
              {"target", entry.target},
              {"server_id", or_null(entry.server_id)},
              {"server_name", or_null(entry.server_name)},
              {"result", entry.result},
              {"detail", or_null(entry.detail)}};
}

}  // namespace dorvane::pages
