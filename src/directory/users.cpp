#include "directory/users.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "directory/conditional_write.hpp"
#include "directory/write.hpp"

#include "directory/dn.hpp"
#include "directory/lookups.hpp"
#include "directory/password.hpp"
#include "util/name_order.hpp"
#include "util/text.hpp"

namespace dorvane::directory {

using ldap::Mod;

const std::vector<std::string>& user_row_attributes() {
  static const std::vector<std::string> attrs{"sAMAccountName", "givenName",   "sn",          "displayName",
                                              "mail",           "userAccountControl", "lockoutTime", "badPwdCount",
                                              kAccountControlComputed};
  return attrs;
}

std::vector<std::string> user_row_attributes_except(std::initializer_list<std::string_view> left_out) {
  std::vector<std::string> attrs;
  for (const auto& a : user_row_attributes())
    if (std::find(left_out.begin(), left_out.end(), a) == left_out.end()) attrs.push_back(a);
  return attrs;
}

namespace {

// Whether each row read as locked by its lockout time still is, as the DC's computed flags say:
// one search for the users with a lockout time set (usually a handful), its flags matched to
// the rows by DN. A row the DC gives no flags for stays judged by its lockout time.
asio::awaitable<Status> read_lockouts(directory::DirectoryConnection& conn, std::vector<UserRow>& rows) {
  if (std::none_of(rows.begin(), rows.end(), [](const UserRow& r) { return r.locked; })) co_return Status{};
  std::vector<std::string> attrs{kAccountControlComputed};
  auto entries = co_await directory::search_entries(conn.handle, conn.base_dn, ldap::Scope::Subtree,
                                                    kUsersWithLockoutTimeFilter, std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  std::unordered_map<std::string, bool> locked;
  locked.reserve(entries->size());
  for (const auto& e : *entries)
    if (auto computed = attr_number(e, kAccountControlComputed)) locked.emplace(e.dn, (*computed & kLockout) != 0);
  for (auto& r : rows) {
    if (!r.locked) continue;
    if (auto it = locked.find(r.dn); it != locked.end()) r.locked = it->second;
  }
  co_return Status{};
}

}  // namespace

bool account_locked(const Entry& entry) {
  // A lockoutTime stays set after the lockout has run out (until the next log-on or an unlock),
  // so only the DC, which knows the domain's lockout duration, can say whether the account is
  // locked now; it says so in the computed flags. A directory that gives no computed flags is
  // judged by lockoutTime.
  if (auto computed = attr_number(entry, kAccountControlComputed)) return (*computed & kLockout) != 0;
  auto lockout = attr_number(entry, "lockoutTime");
  return lockout && *lockout != 0;
}

std::vector<UserRow> read_users(std::vector<ldap::Entry>&& entries) {
  std::vector<UserRow> rows;
  rows.reserve(entries.size());
  for (auto& e : entries) {
    UserRow r;
    // The numbers are read first: the texts are moved out of the entry below.
    r.enabled = account_enabled(e, UnreadableControl::ShowsDisabled);
    r.locked = account_locked(e);
    r.bad_pwd_count = directory::attr_i64(e, "badPwdCount");
    r.username = take_first_attr(e, "sAMAccountName");
    if (r.username.empty()) continue;
    r.dn = std::move(e.dn);
    r.first_name = take_first_attr(e, "givenName");
    r.last_name = take_first_attr(e, "sn");
    r.display_name = take_first_attr(e, "displayName");
    r.email = take_first_attr(e, "mail");
    rows.push_back(std::move(r));
  }
  return rows;
}

asio::awaitable<Result<std::vector<UserRow>>> list_users(directory::DirectoryConnection& conn) {
  // All but the computed flags: the DC works those out entry by entry (from the domain's lockout
  // duration and any finer policy of the user), which for thousands of users costs it several
  // times the search itself. They are asked only for the users whose lockout time is set.
  std::vector<std::string> attrs = user_row_attributes_except({kAccountControlComputed});
  auto entries = co_await directory::search_entries(conn.handle, conn.base_dn, ldap::Scope::Subtree,
                                               kUserAccountsFilter, std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  auto rows = read_users(std::move(*entries));
  if (auto lockouts = co_await read_lockouts(conn, rows); !lockouts) co_return std::move(lockouts).take_error();
  sort_by_name(rows, [](const UserRow& r) -> const std::string& { return r.username; });
  co_return rows;
}

std::string display_name_of(std::string_view first_name, std::string_view last_name) {
  std::string joined;
  joined.reserve(first_name.size() + last_name.size() + 1);
  joined.append(first_name).append(" ").append(last_name);
  return trim_unicode(joined);
}

asio::awaitable<Status> create_user(directory::DirectoryConnection& conn, NewUser user) {
  std::string display = display_name_of(user.first_name, user.last_name);
  std::string cn = display.empty() ? user.username : display;
  std::string upn = user.username + "@" + directory::dn_to_domain(conn.base_dn);
  std::string dn = "CN=" + directory::escape_rdn_value(cn) + ",CN=Users," + conn.base_dn;

  ldap::AttrValues attrs;
  attrs.push_back({"objectClass", {"top", "person", "organizationalPerson", "user"}});
  attrs.push_back({"cn", {cn}});
  attrs.push_back({"sAMAccountName", {user.username}});
  attrs.push_back({"userPrincipalName", {upn}});
  attrs.push_back({"userAccountControl", {std::to_string(kNormalAccount | kAccountDisable)}});
  if (!user.first_name.empty()) attrs.push_back({"givenName", {user.first_name}});
  if (!user.last_name.empty()) attrs.push_back({"sn", {user.last_name}});
  if (!display.empty()) attrs.push_back({"displayName", {display}});
  if (!user.email.empty()) attrs.push_back({"mail", {user.email}});

  // A step whose answer never came (the connection failed inside the client) was sent and may
  // have been done: it says so, rather than that it was not.
  auto answer_lost = [](const Result<LdapResult>& r) { return !r.ok() && r.error_code() == 0; };

  auto added = co_await conn.handle.add(dn, std::move(attrs));
  if (auto s = write_outcome(added, "Failed to create user: "); !s) {
    if (answer_lost(added)) co_return fail(fmt::format("the account '{}' may not have been created: {}", user.username, s.error()));
    co_return s;
  }

  // From here on the account exists: a failure says so, or the administrator, seeing only the
  // step's text, would try again and meet entryAlreadyExists.
  std::vector<Mod> password{replace_one("unicodePwd", directory::encode_unicode_pwd(user.password))};
  auto set = co_await conn.handle.modify(dn, std::move(password));
  if (auto s = write_outcome(set, "Failed to set password (requires LDAPS): "); !s)
    co_return fail(fmt::format("the account '{}' was created but its password {} set: {}", user.username,
                               answer_lost(set) ? "may not have been" : "was not", s.error()));

  std::vector<Mod> enable{replace_one("userAccountControl", std::to_string(kNormalAccount))};
  auto enabled = co_await conn.handle.modify(dn, std::move(enable));
  if (auto s = write_outcome(enabled, "Failed to enable account: "); !s)
    co_return fail(fmt::format("the account '{}' was created but it {} enabled: {}", user.username,
                               answer_lost(enabled) ? "may not have been" : "was not", s.error()));
  co_return Status{};
}

asio::awaitable<Status> update_user(directory::DirectoryConnection& conn, std::string username, UserEdit edit) {
  auto dn = co_await directory::find_user_dn(conn.handle, conn.base_dn, username);
  if (!dn) co_return std::move(dn).take_error();
  if (edit.shown) {
    const ShownUser& shown = *edit.shown;
    std::vector<Mod> mods;
    const bool first_kept = left_as_shown(edit.first_name, shown.first_name);
    const bool last_kept = left_as_shown(edit.last_name, shown.last_name);
    for (auto& m : swap_edited("givenName", shown.first_name, edit.first_name)) mods.push_back(std::move(m));
    for (auto& m : swap_edited("sn", shown.last_name, edit.last_name)) mods.push_back(std::move(m));
    if (!first_kept || !last_kept) {
      // From the names as they will be stored: a name left alone keeps the text stored now,
      // which another writer may have changed since the page was loaded.
      std::vector<std::string> names{"givenName", "sn"};
      auto now = co_await read_entry(conn.handle, *dn, std::move(names));
      if (!now) co_return std::move(now).take_error();
      std::string display = display_name_of(first_kept ? first_attr(*now, "givenName") : edit.first_name,
                                            last_kept ? first_attr(*now, "sn") : edit.last_name);
      std::optional<std::string> read, next;
      if (!shown.display_name.empty()) read = shown.display_name;
      if (!display.empty()) next = std::move(display);
      for (auto& m : swap_value("displayName", read, std::move(next))) mods.push_back(std::move(m));
    }
    for (auto& m : swap_edited("mail", shown.email, edit.email)) mods.push_back(std::move(m));
    if (!edit.password.empty()) mods.push_back(replace_one("unicodePwd", directory::encode_unicode_pwd(edit.password)));
    co_return co_await write_edit(conn.handle, std::move(*dn), std::move(mods), "Failed to update user: ");
  }
  std::string display = display_name_of(edit.first_name, edit.last_name);
  std::vector<Mod> mods;
  mods.push_back(replace_or_clear("givenName", edit.first_name));
  mods.push_back(replace_or_clear("sn", edit.last_name));
  mods.push_back(replace_or_clear("displayName", display));
  mods.push_back(replace_or_clear("mail", edit.email));
  if (!edit.password.empty()) mods.push_back(replace_one("unicodePwd", directory::encode_unicode_pwd(edit.password)));
  auto r = co_await conn.handle.modify(*dn, std::move(mods));
  co_return write_outcome(r, "Failed to update user: ");
}

asio::awaitable<Status> reset_password(directory::DirectoryConnection& conn, std::string username,
                                       std::string password, bool force_change) {
  auto dn = co_await directory::find_user_dn(conn.handle, conn.base_dn, username);
  if (!dn) co_return std::move(dn).take_error();
  std::vector<Mod> mods{replace_one("unicodePwd", directory::encode_unicode_pwd(password)),
                        replace_one("pwdLastSet", force_change ? "0" : "-1")};
  auto r = co_await conn.handle.modify(*dn, std::move(mods));
  co_return write_outcome(r, "Failed to reset password (requires LDAPS): ");
}

asio::awaitable<Status> delete_user(directory::DirectoryConnection& conn, std::string username) {
  auto dn = co_await directory::find_user_dn(conn.handle, conn.base_dn, username);
  if (!dn) co_return std::move(dn).take_error();
  auto r = co_await conn.handle.del(*dn);
  co_return write_outcome(r, "Failed to delete user: ");
}

asio::awaitable<Status> unlock_user(directory::DirectoryConnection& conn, std::string username) {
  auto dn = co_await directory::find_user_dn(conn.handle, conn.base_dn, username);
  if (!dn) co_return std::move(dn).take_error();
  std::vector<Mod> mods{replace_one("lockoutTime", "0")};
  auto r = co_await conn.handle.modify(*dn, std::move(mods));
  co_return write_outcome(r, "Failed to unlock account: ");
}

asio::awaitable<Status> set_user_enabled(directory::DirectoryConnection& conn, std::string username, bool enable) {
  auto dn = co_await directory::find_user_dn(conn.handle, conn.base_dn, username);
  if (!dn) co_return std::move(dn).take_error();
  std::function<int64_t(int64_t)> toggle = [enable](int64_t uac) { return toggled_account_control(uac, enable); };
  std::string prefix = "Failed to change account state: ";
  co_return co_await change_account_control(conn.handle, std::move(*dn), std::move(prefix), std::move(toggle));
}

}  // namespace dorvane::directory
