/*
 * Turns directory entries into GPO rows and named OU rows, and picks one GPO by its guid. Listing
 * searches the policies container, hands the entries to the row reader and sorts the result by
 * display name. The row readers and the finder do no directory requests themselves, so they work
 * on entries or rows from any source.
 */
#include "directory/gpo.hpp"

#include <fmt/format.h>

#include "directory/lookups.hpp"
#include "util/name_order.hpp"
#include "util/text.hpp"

namespace dorvane::directory {

namespace {

// Removes either kind of brace from both ends, however many there are; braces inside stay.
// "{6AC1}" gives "6AC1", and "{}" gives an empty string.
std::string strip_braces(std::string_view s) {
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// ordered_json keeps insertion order, so the assignments below fix the order of the keys in the
// output.
nlohmann::ordered_json GpoRow::to_json() const {
  nlohmann::ordered_json j;
  j["dn"] = dn;
  j["guid"] = guid;
  j["guid_url"] = guid_url;
  j["display_name"] = display_name;
  j["flags"] = flags;
  j["version"] = version;
  j["file_sys_path"] = file_sys_path;
  j["status_label"] = status_label;
  return j;
}

std::string gpo_status_label(int32_t flags) {
  switch (flags) {
    case 1: return "User Config Disabled";
    case 2: return "Computer Config Disabled";
    case 3: return "All Settings Disabled";
    default: return "Enabled";
  }
}

std::string policies_dn(std::string_view base_dn) { return fmt::format("CN=Policies,CN=System,{}", base_dn); }

asio::awaitable<Result<std::vector<GpoRow>>> ldap_list_gpos(Handle& handle, std::string base_dn) {
  // (Named before the co_await: g++ 12 miscompiles braced and owning temporaries inside it.)
  std::vector<std::string> attrs = {"cn", "displayName", "flags", "versionNumber", "gPCFileSysPath"};
  std::string base = policies_dn(base_dn);
  auto entries = co_await search_entries(handle, std::move(base), Scope::OneLevel,
                                         "(objectClass=groupPolicyContainer)", std::move(attrs));
  // The search's error is passed on before the entries are dereferenced.
  if (!entries.ok()) co_return std::move(entries).take_error();
  auto rows = read_gpos(*entries);
  sort_by_name(rows, [](const GpoRow& r) -> const std::string& { return r.display_name; });
  co_return rows;
}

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
    // A missing or out-of-range number reads as 0, so a GPO without flags is labelled "Enabled".
    row.flags = attr_i32(e, "flags");
    row.version = attr_i32(e, "versionNumber");
    row.file_sys_path = first_attr(e, "gPCFileSysPath");
    row.status_label = gpo_status_label(row.flags);
    row.dn = e.dn;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<GpoRow> find_gpo(std::vector<GpoRow> rows, std::string_view guid) {
  const std::string wanted = to_upper_unicode(guid);
  for (auto& row : rows) {
    // Compares with the brace-free form, so a guid passed in with its braces matches no row. The
    // rows are this function's own copy, so the match can be moved out.
    if (to_upper_unicode(row.guid_url) == wanted) return std::move(row);
  }
  return std::nullopt;
}

std::vector<DnNameRow> read_ou_names(const std::vector<Entry>& entries) {
  std::vector<DnNameRow> rows;
  for (const auto& e : entries) {
    std::string name = first_attr(e, "ou");
    if (name.empty()) name = first_attr(e, "name");
    if (name.empty()) continue;
    rows.push_back(DnNameRow{e.dn, std::move(name)});
  }
  return rows;
}

}  // namespace dorvane::directory
