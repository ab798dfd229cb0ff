/*
 * Lists a domain's computer accounts and deletes, enables or disables one of them. Listing is a
 * single subtree search whose entries become rows and are then sorted. Both changes first turn the
 * name into a DN with find_only_computer_dn and stop there if that fails, so no write is sent
 * without a resolved DN.
 */
#include "directory/computers.hpp"

#include "directory/account_control.hpp"
#include "directory/write.hpp"

#include "directory/lookups.hpp"
#include "directory/users.hpp"
#include "util/name_order.hpp"

namespace dorvane::directory {

using ldap::Mod;

std::vector<ComputerRow> read_computers(const std::vector<ldap::Entry>& entries) {
  std::vector<ComputerRow> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) {
    ComputerRow r;
    r.name = directory::first_attr(e, "cn");
    // The name is what the changes look a computer up by, so an entry without one gets no row and
    // the result can be shorter than the input.
    if (r.name.empty()) continue;
    r.dn = e.dn;
    r.sam_account = directory::first_attr(e, "sAMAccountName");
    r.dns_hostname = directory::first_attr(e, "dNSHostName");
    r.os = directory::first_attr(e, "operatingSystem");
    r.os_version = directory::first_attr(e, "operatingSystemVersion");
    r.enabled = account_enabled(e, UnreadableControl::ShowsEnabled);
    rows.push_back(std::move(r));
  }
  return rows;
}

asio::awaitable<Result<std::vector<ComputerRow>>> list_computers(directory::DirectoryConnection& conn) {
  std::vector<std::string> attrs{"cn",           "sAMAccountName", "dNSHostName", "operatingSystem",
                                 "operatingSystemVersion", "userAccountControl"};
  auto entries = co_await directory::search_entries(conn.handle, conn.base_dn, ldap::Scope::Subtree,
                                               kComputersFilter, std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  auto rows = read_computers(*entries);
  // Sorted here rather than in read_computers, which keeps the order of the search.
  sort_by_name(rows, [](const ComputerRow& r) -> const std::string& { return r.name; });
  co_return rows;
}

asio::awaitable<Status> delete_computer(directory::DirectoryConnection& conn, std::string name) {
  auto dn = co_await directory::find_only_computer_dn(conn.handle, conn.base_dn, name);
  if (!dn) co_return std::move(dn).take_error();
  // No tree-delete control: an account that still has child entries is refused, not wiped.
  auto r = co_await conn.handle.del(*dn);
  co_return write_outcome(r, "Failed to delete computer: ");
}

asio::awaitable<Status> set_computer_enabled(directory::DirectoryConnection& conn, std::string name, bool enable) {
  auto dn = co_await directory::find_only_computer_dn(conn.handle, conn.base_dn, name);
  // A failed lookup keeps its own error text; the prefix below is for the write.
  if (!dn) co_return std::move(dn).take_error();
  // Only the disabled bit changes, whatever another writer changes beside it meanwhile.
  std::function<int64_t(int64_t)> toggle = [enable](int64_t uac) { return toggled_account_control(uac, enable); };
  std::string prefix = "Failed to change computer state: ";
  // The toggle may run more than once, each time on a freshly read number, so it must depend only
  // on its argument. Disabling 4096 writes 4098; disabling 4098 sends nothing and succeeds.
  co_return co_await change_account_control(conn.handle, std::move(*dn), std::move(prefix), std::move(toggle));
}

}  // namespace dorvane::directory
