#pragma once
// The organizational units of a domain: reading them into the rows of the OU tree, putting
// the rows into tree order, the OUs as choices of where something goes, and the changes of the
// tree (create, rename, delete an OU; move an account into one).
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "directory/connection.hpp"
#include "directory/dn_name_row.hpp"
#include "directory/ldap.hpp"
#include "ldap/types.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

namespace asio = boost::asio;

struct OuRow {
  std::string dn;           // as the server returned it
  std::string name;         // first `ou` value
  std::string description;  // first `description` value; empty when missing
  std::size_t depth = 0;    // ou_depth of dn below the base DN (0 right under the domain root)
};

// One row per entry with a non-empty `ou`, in the entries' order.
std::vector<OuRow> read_ou_rows(const std::vector<Entry>& entries, std::string_view base_dn);

// Every organizational unit below the base DN, in the server's order (one unpaged subtree
// search; any result code but 0 fails the whole read with the client's text).
asio::awaitable<Result<std::vector<OuRow>>> list_ous(DirectoryConnection& conn);

// True when the tree key of DN a (normalize_dn: its parts last to first, trimmed and
// lower-cased, joined with ",") sorts before that of b, comparing bytes. A parent sorts
// before everything below it, and siblings by name whatever their case.
bool ou_tree_less(std::string_view a, std::string_view b);

// Sorts the rows into tree order (ou_tree_less on their DNs), rows with equal keys kept in
// their order. Each row's key is computed once.
void sort_ou_tree(std::vector<OuRow>& rows);

// One choice per row (its DN and name), in row order.
std::vector<DnNameRow> ou_choices(const std::vector<OuRow>& rows);

// The choice that stands for the domain itself: the base DN, labelled "Domain Root ({base})".
DnNameRow domain_root_choice(std::string_view base_dn);

// The DN a new OU of that name gets below `parent_dn`: "OU={escaped name},{parent_dn}".
std::string new_ou_dn(std::string_view name, std::string_view parent_dn);

// The first RDN of a DN: everything before the first comma that is not escaped (one preceded
// by an even run of backslashes); the whole DN when there is none. "CN=Doe\, Jane,CN=Users"
// gives "CN=Doe\, Jane".
std::string_view leading_rdn(std::string_view dn);

// Each change below takes its DN (the parent, the OU, the destination) from a request, so it
// first reads the naming contexts and refuses a DN outside the domain partition before sending
// anything: "{prefix}'{dn}' is not in the domain partition", with the change's own prefix.

// Adds the OU (object classes top and organizationalUnit, `ou` = name, and `description` when
// it is not empty) at new_ou_dn(name, parent_dn).
asio::awaitable<Status> create_ou(DirectoryConnection& conn, std::string name, std::string description,
                                  std::string parent_dn);

// Renames the OU in place: new RDN "OU={escaped new_name}", the old value removed.
asio::awaitable<Status> rename_ou(DirectoryConnection& conn, std::string ou_dn, std::string new_name);

// Deletes the OU; the directory refuses it while anything lies below it. The entry's object
// classes are read first: an entry that is not an organizationalUnit is left alone with
// "{prefix}'{dn}' is not an organizational unit", and a DN that does not exist gives
// "{prefix}'{dn}' does not exist". (A rename needs no such read: the directory itself refuses an
// OU= name for an entry of any other class.)
asio::awaitable<Status> delete_ou(DirectoryConnection& conn, std::string ou_dn);

// Moves the first entry below the base DN whose sAMAccountName is exactly `sam_account`
// (user, group or computer: "NAME$" for a computer) under `target_ou_dn`, keeping its RDN.
// Not found: "Object '{sam_account}' not found".
asio::awaitable<Status> move_object(DirectoryConnection& conn, std::string sam_account, std::string target_ou_dn);

}  // namespace dorvane::directory
