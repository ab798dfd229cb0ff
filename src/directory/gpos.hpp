#pragma once
// The group policy objects of a domain: reading their group policy containers into rows, and
// creating, editing and deleting a container (its LDAP entry only, never its SYSVOL folder).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/connection.hpp"
#include "directory/ldap.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

struct GpoRow {
  std::string dn;
  std::string guid;      // the first cn, braces included
  std::string guid_url;  // guid without any leading or trailing braces: the form a GPO is named by in paths
  std::string display_name;
  int32_t flags = 0;
  int32_t version = 0;
  std::string file_sys_path;
  std::string status_label;
};

// The status of a GPO's flags: 1 "User Config Disabled", 2 "Computer Config Disabled",
// 3 "All Settings Disabled", anything else "Enabled".
std::string gpo_status_label(int32_t flags);

// The container of a domain's GPOs: "CN=Policies,CN=System,{base_dn}".
std::string policies_dn(std::string_view base_dn);

// The DN of the GPO a path guid names: "CN={GUID},CN=Policies,CN=System,{base_dn}", the guid
// (given without braces) upper-cased and escaped as an RDN value, so that it can only name an
// entry directly below the policies container.
std::string gpo_dn(std::string_view guid, std::string_view base_dn);

// Whether the text is a GUID as the pages name a GPO by it: 8-4-4-4-12 hexadecimal digits
// (either case) joined by hyphens, without braces.
bool is_gpo_guid(std::string_view guid);

// A path guid that the GPO routes may act on: anything but a GUID (a braced one included)
// would name no GPO, or worse, write a gPLink entry that reads back as another DN, so it is
// refused with "Invalid GPO id '{guid}'".
Status gpo_id_check(std::string_view guid);

// The cn of a new GPO made from a freshly drawn UUID: upper-case, in braces, 38 characters.
std::string new_gpo_guid(std::string_view uuid);

// One row per entry with a non-empty cn, in entry order.
std::vector<GpoRow> read_gpos(const std::vector<Entry>& entries);

// The GPOs one level below policies_dn of the connection's base DN, sorted (stably) by display
// name in the name order of the lists. A failed search gives its own text.
asio::awaitable<Result<std::vector<GpoRow>>> list_gpos(DirectoryConnection& conn);

// Whether the GPO that a path guid names is there: one base read of gpo_dn, filtered to
// groupPolicyContainer. No such entry (noSuchObject, or no entry returned) gives false; any
// other failed read gives its own text.
asio::awaitable<Result<bool>> gpo_exists(DirectoryConnection& conn, std::string guid);

// The first row whose guid_url equals `guid` when both are upper-cased (full Unicode mapping).
std::optional<GpoRow> find_gpo(std::vector<GpoRow> rows, std::string_view guid);

// Adds the group policy container `guid` (a new_gpo_guid) with the display name as given:
// object classes, cn, displayName, gPCFileSysPath "\\{domain}\SysVol\{domain}\Policies\{guid}",
// gPCFunctionalityVersion 2, flags 0 and versionNumber 0, in one add.
asio::awaitable<Status> create_gpo(DirectoryConnection& conn, std::string display_name, std::string guid);

// The name and status an edit form showed, exactly as stored (the flags as their text).
struct ShownGpo {
  std::string display_name;
  std::string flags;
};

// Replaces the display name and the flags of the GPO the path guid names, in one modify. Given
// what the form showed, only a changed value is written, as a swap of the one shown; one changed
// meanwhile by another writer fails with "Failed to update GPO: '{dn}' changed meanwhile; try
// again", nothing written.
asio::awaitable<Status> update_gpo(DirectoryConnection& conn, std::string guid, std::string display_name,
                                   int32_t flags, std::optional<ShownGpo> shown = std::nullopt);

// Deletes the GPO's entry (a leaf only; links to it stay where they are).
asio::awaitable<Status> delete_gpo(DirectoryConnection& conn, std::string guid);

}  // namespace dorvane::directory
