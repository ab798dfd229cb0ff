#pragma once
// The groups of a domain: reading them into rows, creating a group, editing its description
// and deleting it, and a group's direct members (read, add, remove).
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/connection.hpp"
#include "directory/ldap.hpp"
#include "directory/users.hpp"
#include "ldap/types.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

namespace asio = boost::asio;

struct GroupRow {
  std::string dn;
  std::string name;         // sAMAccountName
  std::string description;  // empty when the entry has none
  int64_t group_type = 0;   // 0 when missing or not a number
  std::string group_type_label;
  std::size_t member_count = 0;  // values of "member" (text or bytes)
};

// The label of a groupType value: one of the six scope/kind combinations a group is created
// with, or "Other" for anything else (0 and values with further bits set included).
std::string_view group_type_label(int64_t group_type);

// One row per entry with a name, in the entries' order.
std::vector<GroupRow> read_groups(const std::vector<ldap::Entry>& entries);

// Every group below the base DN, in name order.
asio::awaitable<Result<std::vector<GroupRow>>> list_groups(directory::DirectoryConnection& conn);

struct NewGroup {
  std::string name;
  std::string description;  // empty: no description attribute is sent
  int64_t group_type = 0;
};

// Adds the group to the Users container directly below the base DN.
asio::awaitable<Status> create_group(directory::DirectoryConnection& conn, NewGroup group);

// Replaces the description of the group of that name; an empty text removes it. Given the
// description the form showed (exactly as stored), only a changed one is written, as a swap of
// the one shown: one changed meanwhile by another writer fails with "Failed to update group:
// '{dn}' changed meanwhile; try again", nothing written.
asio::awaitable<Status> update_group(directory::DirectoryConnection& conn, std::string name, std::string description,
                                     std::optional<std::string> shown_description = std::nullopt);

asio::awaitable<Status> delete_group(directory::DirectoryConnection& conn, std::string name);

// The group's direct members that have an account name, in name order: one search for the
// group, one for its entry and one per member value, one after another. Any failed read
// fails the whole list.
asio::awaitable<Result<std::vector<UserRow>>> group_members(directory::DirectoryConnection& conn,
                                                            std::string group_name);

// A member row from a member's entry: its account fields and enabled state, never locked.
// Entries without an account name give none. The texts are taken out of the entries.
std::vector<UserRow> read_members(std::vector<ldap::Entry> entries);

// Adds the account (anything found by find_user_dn, so computers too) to the group's members.
asio::awaitable<Status> add_member(directory::DirectoryConnection& conn, std::string group_name,
                                   std::string username);
asio::awaitable<Status> remove_member(directory::DirectoryConnection& conn, std::string group_name,
                                      std::string username);

}  // namespace dorvane::directory
