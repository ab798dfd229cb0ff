#include "directory/ous.hpp"

#include <fmt/format.h>

#include <functional>
#include <optional>

#include "directory/dn.hpp"
#include "directory/domain_partition.hpp"
#include "directory/lookups.hpp"
#include "directory/write.hpp"
#include "util/name_order.hpp"
#include "util/text.hpp"

namespace dorvane::directory {

namespace {

// What each change's failures begin with: its refusal by the directory, or a DN outside the
// domain partition.
constexpr std::string_view kCreatePrefix = "Failed to create OU: ";
constexpr std::string_view kRenamePrefix = "Failed to rename OU: ";
constexpr std::string_view kDeletePrefix = "Failed to delete OU (must be empty): ";
constexpr std::string_view kMovePrefix = "Failed to move object: ";

constexpr char kOrganizationalUnitClass[] = "organizationalUnit";

// Lets a change go on only when `dn` names an organizational unit: a DN posted by hand may
// name any entry of the domain, and a delete must not take a user or a group with it. One base
// read of the entry's object classes. A DN that does not exist (noSuchObject) fails with
// "{prefix}'{dn}' does not exist": the DC's own text for it names its internals, not the entry.
// Any other refusal by the directory gets the change's prefix before its text; a failure
// inside the client keeps its text alone.
asio::awaitable<Status> organizational_unit_check(DirectoryConnection& conn, std::string dn, std::string_view prefix) {
  std::vector<std::string> attrs{"objectClass"};
  auto read = co_await conn.handle.search(dn, Scope::Base, "(objectClass=*)", std::move(attrs));
  const int rc = read ? read->result.rc : read.error_code();
  if (rc == ldap::result_code::kNoSuchObject) co_return fail(fmt::format("{}'{}' does not exist", prefix, dn));
  if (!read) co_return fail(read.error_code() != 0 ? std::string(prefix) + read.error() : read.error());
  if (read->result.rc != 0) co_return fail(std::string(prefix) + ldap::result_error(read->result).text);
  bool is_ou = false;
  if (!read->entries.empty())
    for (const auto& cls : attr_values(read->entries.front(), "objectClass"))
      if (ascii_iequals(cls, kOrganizationalUnitClass)) is_ou = true;
  if (!is_ou) co_return fail(fmt::format("{}'{}' is not an organizational unit", prefix, dn));
  co_return Status{};
}

}  // namespace

std::vector<OuRow> read_ou_rows(const std::vector<Entry>& entries, std::string_view base_dn) {
  std::vector<OuRow> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) {
    OuRow r;
    r.name = first_attr(e, "ou");
    if (r.name.empty()) continue;
    r.dn = e.dn;
    r.description = first_attr(e, "description");
    r.depth = ou_depth(e.dn, base_dn);
    rows.push_back(std::move(r));
  }
  return rows;
}

asio::awaitable<Result<std::vector<OuRow>>> list_ous(DirectoryConnection& conn) {
  std::vector<std::string> attrs{"ou", "description"};
  auto entries =
      co_await search_entries(conn.handle, conn.base_dn, Scope::Subtree, kOrganizationalUnitsFilter, std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  co_return read_ou_rows(*entries, conn.base_dn);
}

bool ou_tree_less(std::string_view a, std::string_view b) { return normalize_dn(a) < normalize_dn(b); }

void sort_ou_tree(std::vector<OuRow>& rows) {
  // std::string compares its chars as unsigned bytes, which is the tree order.
  sort_by_key(
      rows, [](const OuRow& r) { return normalize_dn(r.dn); }, std::less<std::string>());
}

std::vector<DnNameRow> ou_choices(const std::vector<OuRow>& rows) {
  std::vector<DnNameRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(DnNameRow{r.dn, r.name});
  return out;
}

DnNameRow domain_root_choice(std::string_view base_dn) {
  std::string label = "Domain Root (";
  label += base_dn;
  label += ")";
  return DnNameRow{std::string(base_dn), std::move(label)};
}

std::string new_ou_dn(std::string_view name, std::string_view parent_dn) {
  std::string dn = "OU=" + escape_rdn_value(name);
  dn += ',';
  dn += parent_dn;
  return dn;
}

std::string_view leading_rdn(std::string_view dn) {
  size_t backslashes = 0;
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      ++backslashes;
      continue;
    }
    // A comma after an odd run of backslashes is the escaped character itself; after an even
    // run (none included) the backslashes escape each other and the comma ends the RDN.
    if (dn[i] == ',' && backslashes % 2 == 0) return dn.substr(0, i);
    backslashes = 0;
  }
  return dn;
}

asio::awaitable<Status> create_ou(DirectoryConnection& conn, std::string name, std::string description,
                                  std::string parent_dn) {
  if (auto in = co_await domain_partition_check(conn, parent_dn, kCreatePrefix); !in) co_return in;
  std::string dn = new_ou_dn(name, parent_dn);
  AttrValues attrs;
  attrs.push_back({"objectClass", {"top", kOrganizationalUnitClass}});
  attrs.push_back({"ou", {std::move(name)}});
  if (!description.empty()) attrs.push_back({"description", {std::move(description)}});
  auto added = co_await conn.handle.add(std::move(dn), std::move(attrs));
  co_return write_outcome(added, kCreatePrefix);
}

asio::awaitable<Status> rename_ou(DirectoryConnection& conn, std::string ou_dn, std::string new_name) {
  if (auto in = co_await domain_partition_check(conn, ou_dn, kRenamePrefix); !in) co_return in;
  std::string rdn = "OU=" + escape_rdn_value(new_name);
  std::optional<std::string> same_parent;
  auto renamed = co_await conn.handle.modify_dn(std::move(ou_dn), std::move(rdn), true, std::move(same_parent));
  co_return write_outcome(renamed, kRenamePrefix);
}

asio::awaitable<Status> delete_ou(DirectoryConnection& conn, std::string ou_dn) {
  if (auto in = co_await domain_partition_check(conn, ou_dn, kDeletePrefix); !in) co_return in;
  if (auto ou = co_await organizational_unit_check(conn, ou_dn, kDeletePrefix); !ou) co_return ou;
  auto deleted = co_await conn.handle.del(std::move(ou_dn));
  co_return write_outcome(deleted, kDeletePrefix);
}

asio::awaitable<Status> move_object(DirectoryConnection& conn, std::string sam_account, std::string target_ou_dn) {
  if (auto in = co_await domain_partition_check(conn, target_ou_dn, kMovePrefix); !in) co_return in;
  std::vector<std::string> attrs{"cn"};
  std::string filter = "(sAMAccountName=" + escape_filter_value(sam_account) + ")";
  auto found = co_await search_entries(conn.handle, conn.base_dn, Scope::Subtree, std::move(filter), std::move(attrs));
  if (!found) co_return std::move(found).take_error();
  if (found->empty()) co_return fail("Object '" + sam_account + "' not found");
  std::string dn = std::move(found->front().dn);
  std::string rdn(leading_rdn(dn));
  std::optional<std::string> superior = std::move(target_ou_dn);
  auto moved = co_await conn.handle.modify_dn(std::move(dn), std::move(rdn), true, std::move(superior));
  co_return write_outcome(moved, kMovePrefix);
}

}  // namespace dorvane::directory
