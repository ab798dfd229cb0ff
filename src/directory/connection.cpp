#include "directory/connection.hpp"

#include "directory/lookups.hpp"

namespace dorvane::directory {

asio::awaitable<Result<DirectoryConnection>> connect_with_base(const ldap::ConnectTarget& target) {
  auto handle = co_await ldap::ldap_connect(target);
  if (!handle) co_return std::move(handle).take_error();

  // (The attribute list is a named local: g++ 12 rejects a braced list inside co_await.)
  std::vector<std::string> attrs{"defaultNamingContext"};
  auto entries = co_await search_entries(*handle, "", Scope::Base, "(objectClass=*)", std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  if (!entries->empty()) {
    // Looked up among the text values; the first value is taken as it stands, an empty one
    // included.
    if (const auto& values = attr_values(entries->front(), "defaultNamingContext"); !values.empty())
      co_return DirectoryConnection{std::move(*handle), values.front()};
  }
  co_return fail("Could not determine domain base DN from server");
}

}  // namespace dorvane::directory
