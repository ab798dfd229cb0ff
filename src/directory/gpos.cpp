/*
 * Turns group policy containers in the directory into rows, and guids into the DNs that reads and
 * writes address. Listing runs search, read_gpos, then the sort; find_gpo picks one row out of
 * such a list. The operations on an existing GPO take a guid without braces and reach the entry
 * through gpo_dn, which adds them, while create_gpo takes one already in braces. The coroutines
 * use the guid as given, since gpo_id_check is a separate step.
 */
#include "directory/gpos.hpp"

#include <fmt/format.h>

#include <iterator>

#include "directory/dn.hpp"
#include "directory/lookups.hpp"
#include "directory/conditional_write.hpp"
#include "directory/write.hpp"
#include "util/encoding.hpp"
#include "util/name_order.hpp"
#include "util/text.hpp"

namespace dorvane::directory {

namespace {

// Removes a whole run of braces of either kind at both ends, so "{{A}" gives "A" and text made
// only of braces gives an empty string. Braces further in stay.
std::string strip_braces(std::string_view s) {
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string gpo_status_label(int32_t flags) {
  // The whole number is compared, not its bits: 5 is "Enabled" although its lowest bit is set.
  switch (flags) {
    case 1: return "User Config Disabled";
    case 2: return "Computer Config Disabled";
    case 3: return "All Settings Disabled";
    default: return "Enabled";
  }
}

std::string policies_dn(std::string_view base_dn) { return fmt::format("CN=Policies,CN=System,{}", base_dn); }

std::string gpo_dn(std::string_view guid, std::string_view base_dn) {
  // In the format string "{{" and "}}" stand for literal braces around the first argument, so "ab"
  // becomes "CN={AB},...". A guid passed with braces would end up with two pairs.
  return fmt::format("CN={{{}}},{}", escape_rdn_value(to_upper_unicode(guid)), policies_dn(base_dn));
}

bool is_gpo_guid(std::string_view guid) {
  // 32 digits in all, which with the four hyphens makes 36 characters.
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t i = 0; i < std::size(kGroups); ++i) {
    // Every group but the first must follow a hyphen, which puts the hyphens at offsets 8, 13, 18
    // and 23.
    if (i > 0) {
      if (at >= guid.size() || guid[at] != '-') return false;
      ++at;
    }
    for (std::size_t n = 0; n < kGroups[i]; ++n, ++at)
      if (at >= guid.size() || hex_digit_value(guid[at]) < 0) return false;
  }
  // Short text has already failed a bounds test above; this refuses anything left over after the
  // 36th character.
  return at == guid.size();
}

Status gpo_id_check(std::string_view guid) {
  if (!is_gpo_guid(guid)) return fail(fmt::format("Invalid GPO id '{}'", guid));
  return {};
}

std::string new_gpo_guid(std::string_view uuid) { return "{" + to_upper_unicode(uuid) + "}"; }

std::vector<GpoRow> read_gpos(const std::vector<Entry>& entries) {
  std::vector<GpoRow> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) {
    std::string cn = first_attr(e, "cn");
    if (cn.empty()) continue;
    GpoRow row;
    // Must come before the next line, which moves cn away.
    row.guid_url = strip_braces(cn);
    row.guid = std::move(cn);
    row.display_name = first_attr(e, "displayName");
    row.flags = attr_i32(e, "flags");
    row.version = attr_i32(e, "versionNumber");
    row.file_sys_path = first_attr(e, "gPCFileSysPath");
    row.status_label = gpo_status_label(row.flags);
    row.dn = e.dn;
    rows.push_back(std::move(row));
  }
  return rows;
}

asio::awaitable<Result<std::vector<GpoRow>>> list_gpos(DirectoryConnection& conn) {
  // (Named before the co_await: g++ 12 miscompiles braced and owning temporaries inside it.)
  std::vector<std::string> attrs = {"cn", "displayName", "flags", "versionNumber", "gPCFileSysPath"};
  std::string base = policies_dn(conn.base_dn);
  auto entries =
      co_await search_entries(conn.handle, std::move(base), Scope::OneLevel, kGpoContainersFilter, std::move(attrs));
  if (!entries.ok()) co_return std::move(entries).take_error();
  auto rows = read_gpos(*entries);
  sort_by_name(rows, [](const GpoRow& r) -> const std::string& { return r.display_name; });
  co_return rows;
}

asio::awaitable<Result<bool>> gpo_exists(DirectoryConnection& conn, std::string guid) {
  std::vector<std::string> attrs{"1.1"};  // no attributes: only whether the entry is there
  std::string dn = gpo_dn(guid, conn.base_dn);
  auto out = co_await conn.handle.search(std::move(dn), Scope::Base, kGpoContainersFilter, std::move(attrs));
  if (!out) {
    // The missing entry can show up in two ways, as the error of a failed call or as the result
    // code of a completed one, so both are tested before anything is reported as a failure.
    if (out.error_code() == ldap::result_code::kNoSuchObject) co_return false;
    co_return fail(out.error());
  }
  if (out->result.rc == ldap::result_code::kNoSuchObject) co_return false;
  if (out->result.rc != 0) co_return fail(ldap::result_error(out->result).text);
  // A base search can succeed and still return nothing, when the entry at that DN does not match
  // the filter.
  co_return !out->entries.empty();
}

// Takes the rows by value so that the match can be moved out instead of copied.
std::optional<GpoRow> find_gpo(std::vector<GpoRow> rows, std::string_view guid) {
  const std::string wanted = to_upper_unicode(guid);
  for (auto& row : rows) {
    if (to_upper_unicode(row.guid_url) == wanted) return std::move(row);
  }
  return std::nullopt;
}

// The guid must already be in braces, as new_gpo_guid returns it: the same text serves as RDN, cn
// and last folder of the SYSVOL path.
asio::awaitable<Status> create_gpo(DirectoryConnection& conn, std::string display_name, std::string guid) {
  const std::string domain = dn_to_domain(conn.base_dn);
  std::string dn = fmt::format("CN={},{}", guid, policies_dn(conn.base_dn));
  AttrValues attrs;
  attrs.push_back({"objectClass", {"top", "container", "groupPolicyContainer"}});
  attrs.push_back({"cn", {guid}});
  attrs.push_back({"displayName", {std::move(display_name)}});
  attrs.push_back({"gPCFileSysPath", {fmt::format("\\\\{}\\SysVol\\{}\\Policies\\{}", domain, domain, guid)}});
  attrs.push_back({"gPCFunctionalityVersion", {"2"}});
  attrs.push_back({"flags", {"0"}});
  attrs.push_back({"versionNumber", {"0"}});
  auto added = co_await conn.handle.add(std::move(dn), std::move(attrs));
  co_return write_outcome(added, "Failed to create GPO: ");
}

asio::awaitable<Status> update_gpo(DirectoryConnection& conn, std::string guid, std::string display_name,
                                   int32_t flags, std::optional<ShownGpo> shown) {
  if (shown) {
    std::vector<Mod> mods = swap_edited("displayName", shown->display_name, display_name);
    // The flags are a number: the text shown counts as left alone when it reads as the number posted.
    const std::string posted_flags = std::to_string(flags);
    // Compared as 64-bit numbers, so a shown "4294967297" is not cut down to 1. Shown text that
    // does not parse equals no number and leaves the flags to be swapped.
    const bool flags_kept = left_as_shown(posted_flags, shown->flags) || parse_i64(shown->flags) == int64_t{flags};
    if (!flags_kept)
      for (auto& m : swap_edited("flags", shown->flags, posted_flags)) mods.push_back(std::move(m));
    std::string dn = gpo_dn(guid, conn.base_dn);
    co_return co_await write_edit(conn.handle, std::move(dn), std::move(mods), "Failed to update GPO: ");
  }
  std::vector<Mod> mods;
  // With nothing shown to compare against, both values are replaced whatever the entry holds by
  // now, so the last writer wins.
  mods.push_back(replace_one("displayName", std::move(display_name)));
  mods.push_back(replace_one("flags", std::to_string(flags)));
  std::string dn = gpo_dn(guid, conn.base_dn);
  auto r = co_await conn.handle.modify(std::move(dn), std::move(mods));
  co_return write_outcome(r, "Failed to update GPO: ");
}

asio::awaitable<Status> delete_gpo(DirectoryConnection& conn, std::string guid) {
  std::string dn = gpo_dn(guid, conn.base_dn);
  // No lookup goes first: a GPO that is already gone is noticed only from the answer to the
  // delete.
  auto r = co_await conn.handle.del(std::move(dn));
  co_return write_outcome(r, "Failed to delete GPO: ");
}

}  // namespace dorvane::directory
