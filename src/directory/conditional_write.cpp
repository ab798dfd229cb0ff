/*
 * Changes directory attributes without overwriting another writer's work. No lock is taken: each
 * change deletes the exact value that was read and adds the new one in the same modify, so the
 * server refuses it if the old value is gone. write_unless_in_place reads, plans and writes, and
 * starts again from a new read after such a refusal; write_while_unchanged wraps it and drops the
 * detail of the outcome. write_edit serves values edited in a form and sends them once, since the
 * old value is the one the user saw.
 */
#include "directory/conditional_write.hpp"

#include <fmt/format.h>

#include "directory/entry.hpp"
#include "directory/lookups.hpp"
#include "directory/write.hpp"

namespace dorvane::directory {

std::vector<Mod> swap_value(std::string attr, const std::optional<std::string>& read, std::optional<std::string> next) {
  std::vector<Mod> mods;
  // Covers both being absent too. Otherwise an absent read gives only an Add, and an absent next
  // only a Delete.
  if (read == next) return mods;
  // The Delete comes before the Add because the changes of one modify are applied in order, and a
  // single-valued attribute has no room for the new value until the old one is gone.
  if (read) mods.push_back(one_value(Mod::Op::Delete, attr, *read));
  if (next) mods.push_back(one_value(Mod::Op::Add, std::move(attr), std::move(*next)));
  return mods;
}

// A refusal can arrive as a result carrying a code or as a failed Result; callers get one number
// for both.
int result_code(const Result<LdapResult>& r) { return r.ok() ? r->rc : r.error_code(); }

bool changed_meanwhile(int rc) {
  // The first code means the value to delete is no longer there, the second that the value to add
  // already is.
  return rc == ldap::result_code::kNoSuchAttribute || rc == ldap::result_code::kAttributeOrValueExists;
}

std::string changed_meanwhile_text(std::string_view prefix, std::string_view dn) {
  return fmt::format("{}'{}' changed meanwhile; try again", prefix, dn);
}

bool left_as_shown(std::string_view posted, std::string_view shown) {
  if (posted == shown) return true;
  std::string one_line;
  one_line.reserve(shown.size());
  // A single-line form field drops line breaks, so "a\r\nb" comes back as "ab" and must not count
  // as an edit.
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

namespace {

// A browser posts every line break of a form's value as CR LF, so a value shown with a line break
// comes back as CR LF whether the directory holds LF or CR LF there.
std::string with_lf_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Drops a CR only when an LF follows: "a\r\nb" becomes "a\nb", while a lone CR stays.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
  return out;
}

bool has_crlf(const Mod& m) {
  // Only deletes have to match a stored value; adds go out as posted.
  return m.op == Mod::Op::Delete && !m.values.empty() && m.values.front().find("\r\n") != std::string::npos;
}

// The deletes of values shown with a line break name the stored value they stand for: the one
// that reads the same with its line breaks as LF. A stored value that differs otherwise is left
// as posted, so that the delete still fails when another writer changed it.
asio::awaitable<Status> name_stored_line_breaks(Handle& handle, const std::string& dn, std::vector<Mod>& mods) {
  std::vector<std::string> attrs;
  for (const auto& m : mods)
    if (has_crlf(m)) attrs.push_back(m.attr);
  if (attrs.empty()) co_return Status{};
  auto entries = co_await search_entries(handle, dn, Scope::Base, "(objectClass=*)", std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  // With no entry to compare against, the deletes stay as posted and the modify reports the
  // outcome.
  if (entries->empty()) co_return Status{};
  for (auto& m : mods) {
    if (!has_crlf(m)) continue;
    const std::string shown = with_lf_breaks(m.values.front());
    for (const auto& stored : attr_values(entries->front(), m.attr))
      if (with_lf_breaks(stored) == shown) {
        // If the directory holds "a\nb" and the form posted "a\r\nb", the delete now names "a\nb"
        // and can match.
        m.values.front() = stored;
        break;
      }
  }
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> write_edit(Handle& handle, std::string dn, std::vector<Mod> mods, std::string_view prefix) {
  if (mods.empty()) co_return Status{};
  if (auto named = co_await name_stored_line_breaks(handle, dn, mods); !named)
    co_return fail(std::string(prefix) + named.error());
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
    // The fields of read are passed without a move because a later round needs them again.
    auto entries = co_await search_entries(handle, read.dn, Scope::Base, read.filter, read.attrs);
    if (!entries) co_return std::move(entries).take_error();
    std::optional<Entry> entry;
    if (!entries->empty()) entry = std::move(entries->front());
    // Runs once per round, so a plan must be repeatable and must accept an absent entry.
    ChangePlan planned = plan(entry);
    if (!planned) co_return std::move(planned).take_error();
    if (!planned->has_value() || (*planned)->empty()) co_return Written::AlreadyInPlace;
    auto r = co_await handle.modify(read.dn, std::move(**planned));
    const int rc = result_code(r);
    // Only a lost race is retried; success and other failures end the loop here.
    if (!changed_meanwhile(rc)) {
      if (auto s = write_outcome(r, prefix); !s) co_return std::move(s).take_error();
      co_return Written::Sent;
    }
    // retries starts at 0, so up to kRewriteRetries + 1 modifies are sent before giving up.
    if (retries == kRewriteRetries) co_return fail(lost ? lost(rc) : changed_meanwhile_text(prefix, read.dn));
  }
}

}  // namespace dorvane::directory
