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

bool left_as_shown(std::string_view posted, std::string_view shown) {
  if (posted == shown) return true;
  std::string one_line;
  one_line.reserve(shown.size());
  for (char c : shown)
    if (c != '\r' && c != '\n') one_line.push_back(c);
  return posted == one_line;
}

std::vector<Mod> swap_edited(std::string attr, const std::string& shown, const std::string& posted) {
  if (left_as_shown(posted, shown)) return {};
  std::optional<std::string> read, next;
  if (!shown.empty()) read = shown;
  if (!posted.empty()) next = posted;
  return swap_value(std::move(attr), read, std::move(next));
}

asio::awaitable<Status> write_edit(Handle& handle, std::string dn, std::vector<Mod> mods, std::string_view prefix) {
  if (mods.empty()) co_return Status{};
  auto r = co_await handle.modify(dn, std::move(mods));
  if (changed_meanwhile(result_code(r))) co_return fail(changed_meanwhile_text(prefix, dn));
  co_return write_outcome(r, prefix);
}

asio::awaitable<Status> write_while_unchanged(Handle& handle, EntryRead read, std::string prefix, PlanChange plan,
                                              std::function<std::string(int rc)> lost) {
  auto written = co_await write_unless_in_place(handle, std::move(read), std::move(prefix), std::move(plan),
                                                std::move(lost));
  if (!written) co_return std::move(written).take_error();
  co_return Status{};
}

asio::awaitable<Result<Written>> write_unless_in_place(Handle& handle, EntryRead read, std::string prefix,
                                                       PlanChange plan, std::function<std::string(int rc)> lost) {
  for (int retries = 0;; ++retries) {
    auto entries = co_await search_entries(handle, read.dn, Scope::Base, read.filter, read.attrs);
    if (!entries) co_return std::move(entries).take_error();
    std::optional<Entry> entry;
    if (!entries->empty()) entry = std::move(entries->front());
    ChangePlan planned = plan(entry);
    if (!planned) co_return std::move(planned).take_error();
    if (!planned->has_value() || (*planned)->empty()) co_return Written::AlreadyInPlace;
    auto r = co_await handle.modify(read.dn, std::move(**planned));
    const int rc = result_code(r);
    if (!changed_meanwhile(rc)) {
      if (auto s = write_outcome(r, prefix); !s) co_return std::move(s).take_error();
      co_return Written::Sent;
    }
    if (retries == kRewriteRetries) co_return fail(lost ? lost(rc) : changed_meanwhile_text(prefix, read.dn));
  }
}

}  // namespace dorvane::directory
