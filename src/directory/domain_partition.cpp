/*
 * Decides whether a DN may be changed by comparing it, part by part, with the base DN and the
 * naming contexts the server reports. The check reads those contexts afresh on each call and
 * passes them to the pure comparison, so a failed read blocks the change.
 */
#include "directory/domain_partition.hpp"

#include <fmt/format.h>

#include "directory/dn.hpp"
#include "directory/lookups.hpp"

namespace dorvane::directory {

bool in_domain_partition(std::string_view dn, std::string_view base_dn, const std::vector<std::string>& naming_contexts) {
  const auto parts = dn_compare_parts(dn);
  const auto base = dn_compare_parts(base_dn);
  if (!parts || !base || !dn_parts_at_or_below(*parts, *base)) return false;
  for (const auto& context : naming_contexts) {
    const auto nc = dn_compare_parts(context);
    if (!nc) return false;
    // The size test leaves out the base DN itself, which would otherwise rule out every DN. With
    // base "DC=a,DC=b", the context "CN=Configuration,DC=a,DC=b" has three parts against two, so
    // DNs under it are refused.
    const bool below_base = nc->size() > base->size() && dn_parts_at_or_below(*nc, *base);
    if (below_base && dn_parts_at_or_below(*parts, *nc)) return false;
  }
  return true;
}

asio::awaitable<Result<std::vector<std::string>>> read_naming_contexts(Handle& handle) {
  std::vector<std::string> attrs{"namingContexts"};
  auto entries = co_await search_entries(handle, "", Scope::Base, "(objectClass=*)", std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  if (!entries->empty()) {
    if (const auto& values = attr_values(entries->front(), "namingContexts"); !values.empty()) co_return values;
  }
  co_return fail("Could not determine naming contexts from server");
}

// `prefix` is a view used after the co_await, so its text must outlive the coroutine.
asio::awaitable<Status> domain_partition_check(DirectoryConnection& conn, std::string dn, std::string_view prefix) {
  auto contexts = co_await read_naming_contexts(conn.handle);
  if (!contexts) co_return std::move(contexts).take_error();
  if (!in_domain_partition(dn, conn.base_dn, *contexts))
    co_return fail(fmt::format("{}'{}' is not in the domain partition", prefix, dn));
  co_return Status{};
}

}  // namespace dorvane::directory
