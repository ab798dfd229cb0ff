#pragma once
// The user accounts of a domain: reading them into rows, and the changes made to one account
// (create, edit, reset password, delete, unlock, enable/disable).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/account_control.hpp"
#include "directory/connection.hpp"
#include "directory/ldap.hpp"
#include "ldap/types.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

namespace asio = boost::asio;

struct UserRow {
  std::string dn;
  std::string username;
  std::string first_name;
  std::string last_name;
  std::string display_name;
  std::string email;
  bool enabled = false;
  bool locked = false;
  int64_t bad_pwd_count = 0;
};

// The attributes a user row is read from, in the order they are asked for.
const std::vector<std::string>& user_row_attributes();
// The same, less `left_out`, in the same order.
std::vector<std::string> user_row_attributes_except(std::initializer_list<std::string_view> left_out);

// Whether the account is locked now: the lockout bit of msDS-User-Account-Control-Computed,
// which the DC computes from lockoutTime and the lockout duration; without that attribute, a
// lockoutTime that is a number other than 0.
bool account_locked(const ldap::Entry& entry);

// One row per entry with a user name, in the entries' order, the texts taken out of the
// entries instead of copied.
std::vector<UserRow> read_users(std::vector<ldap::Entry>&& entries);

// Every user account below the base DN (computers excluded), in name order.
asio::awaitable<Result<std::vector<UserRow>>> list_users(directory::DirectoryConnection& conn);

struct NewUser {
  std::string username;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string password;
};

// The first and last name joined by one blank, trimmed.
std::string display_name_of(std::string_view first_name, std::string_view last_name);

// Adds the user (disabled), sets its password, then enables it; stops at the first failure. A
// failure after the add names the account and how far it got: "the account '{}' was created
// but its password was not set: {}" or "... but it was not enabled: {}" (the user name, the
// step's own text). A step whose answer was lost (a failure inside the client after it was
// sent) may have been done and says so: "... its password may not have been set: {}", "... it
// may not have been enabled: {}", and for the add "the account '{}' may not have been created:
// {}".
asio::awaitable<Status> create_user(directory::DirectoryConnection& conn, NewUser user);

// The values an edit form showed, exactly as they were stored (an empty text for none).
struct ShownUser {
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string display_name;
};

struct UserEdit {
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string password;  // empty: keep the current one
  // What the form showed; none from a form that carried nothing of it (every field is then
  // written, as it always was).
  std::optional<ShownUser> shown;
};

// With the values shown, an edit writes only the fields changed, each as a swap of the value
// shown for the one posted, and the display name only when a name changed ("first last" of the
// names as they will be stored, a name left alone read again; swapped for the one shown); a field changed meanwhile by another writer that was left alone is
// not written, one both changed fails with "Failed to update user: '{dn}' changed meanwhile;
// try again" and nothing is written. Without them every field is replaced.

asio::awaitable<Status> update_user(directory::DirectoryConnection& conn, std::string username, UserEdit edit);
asio::awaitable<Status> reset_password(directory::DirectoryConnection& conn, std::string username,
                                       std::string password, bool force_change);
asio::awaitable<Status> delete_user(directory::DirectoryConnection& conn, std::string username);
asio::awaitable<Status> unlock_user(directory::DirectoryConnection& conn, std::string username);
asio::awaitable<Status> set_user_enabled(directory::DirectoryConnection& conn, std::string username, bool enable);

}  // namespace dorvane::directory
