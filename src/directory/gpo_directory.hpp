#pragma once
// The directory work of the GPO pages: creating, editing and deleting a group policy container
// (its LDAP entry only, never its SYSVOL folder), the containers that link one GPO with the
// targets it may be linked to, and linking and unlinking it through a container's `gPLink`.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "directory/connection.hpp"
#include "directory/dns_zones.hpp"
#include "directory/gpo.hpp"
#include "directory/ldap.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

// The DN of the GPO a page path names: "CN={GUID},CN=Policies,CN=System,{base_dn}", the path
// guid (given without braces) upper-cased and escaped as an RDN value, so that it can only name
// an entry directly below the policies container.
std::string gpo_dn(std::string_view guid, std::string_view base_dn);

// The cn of a new GPO made from a freshly drawn UUID: upper-case, in braces, 38 characters.
std::string new_gpo_guid(std::string_view uuid);

// The GPO list of the connection's domain (ldap_list_gpos below the connection's base DN).
asio::awaitable<Result<std::vector<GpoRow>>> ldap_list_gpos(DirectoryConnection& conn);

// Adds the group policy container `guid` (a new_gpo_guid) with the display name as given:
// object classes, cn, displayName, gPCFileSysPath "\\{domain}\SysVol\{domain}\Policies\{guid}",
// gPCFunctionalityVersion 2, flags 0 and versionNumber 0, in one add.
asio::awaitable<Status> ldap_create_gpo(DirectoryConnection& conn, std::string display_name, std::string guid);

// Replaces the display name and the flags of the GPO the path guid names, in one modify.
asio::awaitable<Status> ldap_update_gpo(DirectoryConnection& conn, std::string guid, std::string display_name,
                                        int32_t flags);

// Deletes the GPO's entry (a leaf only; links to it stay where they are).
asio::awaitable<Status> ldap_delete_gpo(DirectoryConnection& conn, std::string guid);

// One container whose gPLink names the GPO, with that link's options.
struct GpoLinkRow {
  std::string ou_dn;    // the container's DN as the directory returned it
  std::string ou_name;  // its first `ou`, else its first `name`; may be empty
  uint8_t link_flags = 0;
  std::string link_status;

  nlohmann::ordered_json to_json() const;
};

// The status of a link's options: 1 "Disabled", 2 "Enforced", 3 "Disabled + Enforced",
// anything else "Enabled".
std::string gpo_link_status(uint8_t flags);

// What the links page shows of one GPO.
struct GpoLinks {
  std::string gpo_name;                   // its display name, or the path guid when no GPO matches
  Result<std::vector<GpoLinkRow>> links;  // the failure text when the search for links failed
  std::vector<DnNameRow> ous;             // the domain root first, then the OUs by name; empty on failure
};

// Three searches in turn: the GPO list (for the name), every entry below the base DN carrying a
// gPLink (one row for each whose value names the GPO, in the directory's order), and the OUs.
// The name and the targets fall back to the guid and to nothing when their search fails.
asio::awaitable<GpoLinks> ldap_gpo_links(DirectoryConnection& conn, std::string guid);

// A path guid that may be written into a gPLink value: one holding "[" or "]" could close its
// own link entry and open another, so it is refused with "Invalid GPO id '{guid}'".
Status gpo_link_guid_check(std::string_view guid);

// Reads `ou_dn`'s gPLink and, unless it already names the GPO (in any letter case, with any
// options), writes it back with a link to the GPO appended (options 0).
asio::awaitable<Status> ldap_link_gpo(DirectoryConnection& conn, std::string guid, std::string ou_dn);

// Reads `ou_dn`'s gPLink and writes back every link but the GPO's; with none left the
// attribute is deleted.
asio::awaitable<Status> ldap_unlink_gpo(DirectoryConnection& conn, std::string guid, std::string ou_dn);

}  // namespace dorvane::directory
