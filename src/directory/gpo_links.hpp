#pragma once
// The links of a group policy object: the containers whose `gPLink` names it, the targets it
// may be linked to, and linking and unlinking it through a container's `gPLink`.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "directory/connection.hpp"
#include "directory/dn_name_row.hpp"
#include "directory/ldap.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

// One container whose gPLink names the GPO, with that link's options.
struct GpoLinkRow {
  std::string ou_dn;    // the container's DN as the directory returned it
  std::string ou_name;  // its first `ou`, else its first `name`; may be empty
  uint8_t link_flags = 0;
  std::string link_status;
};

// The status of a link's options: 1 "Disabled", 2 "Enforced", 3 "Disabled + Enforced",
// anything else "Enabled".
std::string gpo_link_status(uint8_t flags);

// One row per entry named by its first `ou`, else its first `name`; unnamed entries are left
// out. Entry order is kept.
std::vector<DnNameRow> read_ou_names(const std::vector<Entry>& entries);

// One GPO's links and the targets it may be linked to.
struct GpoLinks {
  std::string gpo_name;                   // its display name, or the path guid when no GPO matches
  Result<std::vector<GpoLinkRow>> links;  // the failure text when the search for links failed
  std::vector<DnNameRow> ous;             // the domain root first, then the OUs by name; empty on failure
};

// Three searches in turn: the GPO list (for the name), every entry below the base DN carrying a
// gPLink (one row for each whose value names the GPO, in the directory's order), and the OUs.
// The name and the targets fall back to the guid and to nothing when their search fails.
asio::awaitable<GpoLinks> gpo_links(DirectoryConnection& conn, std::string guid);

// Reads `ou_dn`'s gPLink and, unless it already names the GPO (in any letter case, with any
// options), writes it back with a link to the GPO appended (options 0). Refused before any
// request: a guid that is no GUID (gpo_id_check: a ";" or a bracket in it would write an entry
// that reads back as another DN), and then, after reading the naming contexts, an `ou_dn`
// outside the domain partition ("Failed to link GPO: '{dn}' is not in the domain partition").
// Then the GPO itself is read (gpo_exists): one that is not there fails with
// "Failed to link GPO: GPO '{guid}' not found", the guid as given, and nothing is written.
// The write holds only while the value is the one read; one that another writer changed
// meanwhile is read and written again, up to 3 more times, then fails with
// "Failed to link GPO: the links of '{ou_dn}' changed meanwhile; try again", or, when the last
// read showed no value yet the add found one (a gPLink this account may not read), with
// "Failed to link GPO: the links of '{ou_dn}' cannot be read by this account".
asio::awaitable<Status> link_gpo(DirectoryConnection& conn, std::string guid, std::string ou_dn);

// Reads `ou_dn`'s gPLink and writes back every link but the GPO's; with none left the value
// read is deleted (by that value: never one it did not read). No value read (no gPLink, or
// none this account can read) sends nothing and fails with
// "Failed to unlink GPO: '{ou_dn}' has no GPO links this account can read". Refused like
// link_gpo, with the prefix "Failed to unlink GPO: " (the GPO is not read: a link left by a
// deleted GPO can still go), and written the same way.
asio::awaitable<Status> unlink_gpo(DirectoryConnection& conn, std::string guid, std::string ou_dn);

}  // namespace dorvane::directory
