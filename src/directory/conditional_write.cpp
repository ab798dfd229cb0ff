#include "directory/conditional_write.hpp"

#include <fmt/format.h>

#include "directory/lookups.hpp"
#include "directory/write.hpp"

namespace dorvane::directory {

std::vector<Mod> swap_value(std::string attr, const std::optional<std::string>& read, std::optional<std::string> next) {
  std::vector<Mod> mods;
  if (read == next) return mods;
  if (read) mods.push_back(one_value(Mod::Op::Delete, attr, *read));
  if (next) mods.push_back(one_value(Mod::Op::Add, std::move(attr), std::move(*next)));
  return mods;
}

int result_code(const Result<LdapResult>& r) { return r.ok() ? r->rc : r.error_code(); }

bool changed_meanwhile(int rc) {
  return rc == ldap::result_code::kNoSuchAttribute || rc == ldap::result_code::kAttributeOrValueExists;
}

std::string changed_meanwhile_text(std::string_view prefix, std::string_view dn) {
  return fmt::format("{}'{}' changed meanwhile; try again", prefix, dn);
}

asio::awaitable<Status> write_while_unchanged(Handle& handle, EntryRead read, std::string prefix, PlanChange plan,
                                              std::function<std::string(int rc)> lost) {
  for (int retries = 0;; ++retries) {
    auto entries = co_await search_entries(handle, read.dn, Scope::Base, read.filter, read.attrs);
    if (!entries) co_return std::move(entries).take_error();
    std::optional<Entry> entry;
    if (!entries->empty()) entry = std::move(entries->front());
    ChangePlan planned = plan(entry);
    if (!planned) co_return std::move(planned).take_error();
    if (!planned->has_value() || (*planned)->empty()) co_return Status{};
    auto r = co_await handle.modify(read.dn, std::move(**planned));
    const int rc = result_code(r);
    if (!changed_meanwhile(rc)) co_return write_outcome(r, prefix);
    if (retries == kRewriteRetries) co_return fail(lost ? lost(rc) : changed_meanwhile_text(prefix, read.dn));
  }
}

}  // namespace dorvane::directory
