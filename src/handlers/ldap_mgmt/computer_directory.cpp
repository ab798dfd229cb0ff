/*
 * Reads computer accounts into rows and changes or deletes single accounts over a connection the
 * caller has opened. Listing runs one subtree search, turns its entries into rows and then sorts
 * them. Delete and toggle first resolve the cn to a DN and return the lookup's error before any
 * write; the write's own result becomes the outcome, under a failure prefix.
 */
#include "handlers/ldap_mgmt/computer_directory.hpp"

#include "handlers/ldap_mgmt/frame.hpp"
#include "handlers/ldap_mgmt/user_directory.hpp"
#include "ldap/lookups.hpp"
#include "util/name_order.hpp"

namespace dorvane::pages {

using ldap::Mod;

nlohmann::ordered_json ComputerRow::to_json() const {
  // The ordered type keeps insertion order, so these assignments fix the order of the keys.
  nlohmann::ordered_json j;
  j["dn"] = dn;
  j["name"] = name;
  j["sam_account"] = sam_account;
  j["dns_hostname"] = dns_hostname;
  j["os"] = os;
  j["os_version"] = os_version;
  j["enabled"] = enabled;
  return j;
}

std::vector<ComputerRow> read_computers(const std::vector<ldap::Entry>& entries) {
  std::vector<ComputerRow> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) {
    ComputerRow r;
    r.name = ldap::first_attr(e, "cn");
    // Without a cn the change routes could not find the computer, so it gets no row.
    if (r.name.empty()) continue;
    r.dn = e.dn;
    r.sam_account = ldap::first_attr(e, "sAMAccountName");
    r.dns_hostname = ldap::first_attr(e, "dNSHostName");
    r.os = ldap::first_attr(e, "operatingSystem");
    r.os_version = ldap::first_attr(e, "operatingSystemVersion");
    auto uac = ldap::parse_i64(ldap::first_attr(e, "userAccountControl"));
    // 4098 (0x1002) has bit 0x2 and gives false; 4096 (0x1000) gives true, as does a value that
    // does not parse.
    r.enabled = !(uac && (*uac & 0x2) != 0);
    rows.push_back(std::move(r));
  }
  return rows;
}

asio::awaitable<Result<std::vector<ComputerRow>>> ldap_list_computers(ldap::DirectoryConnection& conn) {
  // Must name each attribute read_computers uses: without userAccountControl every computer would
  // show as enabled.
  std::vector<std::string> attrs{"cn",           "sAMAccountName", "dNSHostName", "operatingSystem",
                                 "operatingSystemVersion", "userAccountControl"};
  auto entries = co_await ldap::search_entries(conn.handle, conn.base_dn, ldap::Scope::Subtree,
                                               "(objectClass=computer)", std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  auto rows = read_computers(*entries);
  sort_by_name(rows, [](const ComputerRow& r) -> const std::string& { return r.name; });
  co_return rows;
}

asio::awaitable<Status> ldap_delete_computer(ldap::DirectoryConnection& conn, std::string name) {
  auto dn = co_await ldap::find_computer_dn(conn.handle, conn.base_dn, name);
  if (!dn) co_return std::move(dn).take_error();
  // No tree-delete control: an account that still has child entries is refused, not wiped.
  auto r = co_await conn.handle.del(*dn);
  co_return write_outcome(r, "Failed to delete computer: ");
}

asio::awaitable<Status> ldap_set_computer_enabled(ldap::DirectoryConnection& conn, std::string name, bool enable) {
  auto dn = co_await ldap::find_computer_dn(conn.handle, conn.base_dn, name);
  if (!dn) co_return std::move(dn).take_error();
  // Read right before the write, on the same connection, so only the disabled bit changes.
  auto uac = co_await ldap::read_user_account_control(conn.handle, *dn);
  if (!uac) co_return std::move(uac).take_error();
  // Replace overwrites the whole number, so the new one is built from the value just read:
  // disabling 4096 writes 4098.
  Mod change{Mod::Op::Replace, "userAccountControl", {}};
  change.values.push_back(std::to_string(toggled_account_control(*uac, enable)));
  std::vector<Mod> mods;
  mods.push_back(std::move(change));
  auto r = co_await conn.handle.modify(*dn, std::move(mods));
  co_return write_outcome(r, "Failed to change computer state: ");
}

}  // namespace dorvane::pages
