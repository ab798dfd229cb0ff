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
  auto& members = j.get_ref<Json::object_t&>();
  members.reserve(9);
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
Json to_json(directory::UserRow&& row) { return user_row_json(std::move(row)); }

Json to_json(const directory::GroupRow& row) {
  Json j;
  j["dn"] = row.dn;
  j["name"] = row.name;
  j["description"] = row.description;
  j["group_type"] = row.group_type;
  j["group_type_label"] = row.group_type_label;
  j["member_count"] = row.member_count;
  return j;
}

Json to_json(const directory::ComputerRow& row) {
  Json j;
  j["dn"] = row.dn;
  j["name"] = row.name;
  j["sam_account"] = row.sam_account;
  j["dns_hostname"] = row.dns_hostname;
  j["os"] = row.os;
  j["os_version"] = row.os_version;
  j["enabled"] = row.enabled;
  return j;
}

Json to_json(const directory::OuRow& row) {
  Json j;
  j["dn"] = row.dn;
  j["name"] = row.name;
  j["description"] = row.description;
  j["depth"] = row.depth;
  return j;
}

Json to_json(const directory::DnNameRow& row) {
  Json j;
  j["dn"] = row.dn;
  j["name"] = row.name;
  return j;
}

Json to_json(const directory::GpoRow& row) {
  Json j;
  j["dn"] = row.dn;
  j["guid"] = row.guid;
  j["guid_url"] = row.guid_url;
  j["display_name"] = row.display_name;
  j["flags"] = row.flags;
  j["version"] = row.version;
  j["file_sys_path"] = row.file_sys_path;
  j["status_label"] = row.status_label;
  return j;
}

Json to_json(const directory::GpoLinkRow& row) {
  Json j;
  j["ou_dn"] = row.ou_dn;
  j["ou_name"] = row.ou_name;
  j["link_flags"] = row.link_flags;
  j["link_status"] = row.link_status;
  return j;
}

Json to_json(const directory::GpLinkEntry& link) {
  Json j;
  j["dn"] = link.dn;
  j["flags"] = link.flags;
  return j;
}

Json to_json(const directory::DnsRecordRow& row) {
  Json j;
  j["node_name"] = row.node_name;
  j["record_type"] = row.record_type;
  j["value"] = row.value;
  j["ttl"] = row.ttl;
  j["raw_hex"] = row.raw_hex;
  return j;
}

Json to_json(const directory::DnsNodeRow& node) {
  Json j;
  j["name"] = node.name;
  j["records"] = Json::array();
  for (const auto& r : node.records) j["records"].push_back(to_json(r));
  return j;
}

Json to_json(const directory::PasswordPolicy& policy) {
  Json j;
  j["min_length"] = policy.min_length;
  j["complexity"] = policy.complexity;
  j["history"] = policy.history;
  j["max_age_days"] = policy.max_age_days;
  j["min_age_days"] = policy.min_age_days;
  j["lockout_threshold"] = policy.lockout_threshold;
  j["lockout_minutes"] = policy.lockout_minutes;
  j["observation_minutes"] = policy.observation_minutes;
  j["machine_account_quota"] = policy.machine_account_quota;
  return j;
}

}  // namespace dorvane::pages
