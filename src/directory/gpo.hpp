#pragma once
// Group policy objects as the pages list them, and the OU choices offered as link targets.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/dns_zones.hpp"
#include "directory/ldap.hpp"
#include "ldap/client.hpp"
#include "ldap/types.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

struct GpoRow {
  std::string dn;
  std::string guid;      // the first cn, braces included
  std::string guid_url;  // guid without any leading or trailing braces: the form page paths carry
  std::string display_name;
  int32_t flags = 0;
  int32_t version = 0;
  std::string file_sys_path;
  std::string status_label;

  nlohmann::ordered_json to_json() const;
};

// The status shown for a GPO's flags: 1 "User Config Disabled", 2 "Computer Config Disabled",
// 3 "All Settings Disabled", anything else "Enabled".
std::string gpo_status_label(int32_t flags);

// The container of a domain's GPOs: "CN=Policies,CN=System,{base_dn}".
std::string policies_dn(std::string_view base_dn);

// The GPOs one level below policies_dn(base_dn), sorted (stably) by display name
// in the list pages' name order. A failed search gives its own text.
asio::awaitable<Result<std::vector<GpoRow>>> ldap_list_gpos(Handle& handle, std::string base_dn);

// One row per entry with a non-empty cn, in entry order.
std::vector<GpoRow> read_gpos(const std::vector<Entry>& entries);

// The first row whose guid_url equals `guid` when both are upper-cased (full Unicode mapping).
std::optional<GpoRow> find_gpo(std::vector<GpoRow> rows, std::string_view guid);

// One row per entry named by its first `ou`, else its first `name`; unnamed entries are left
// out. Entry order is kept.
std::vector<DnNameRow> read_ou_names(const std::vector<Entry>& entries);

}  // namespace dorvane::directory
