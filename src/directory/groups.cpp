#include "directory/groups.hpp"

#include "directory/conditional_write.hpp"
#include "directory/write.hpp"

#include <algorithm>

#include "directory/ad_constants.hpp"
#include "directory/dn.hpp"
#include "directory/lookups.hpp"
#include "util/name_order.hpp"

namespace dorvane::directory {

using ldap::Mod;

std::string_view group_type_label(int64_t group_type) {
  // groupType as a signed 32-bit number: a scope bit, and the sign bit for a security group.
  switch (group_type) {
    case kGroupTypeSecurity | kGroupTypeGlobal: return "Global Security";
    case kGroupTypeSecurity | kGroupTypeDomainLocal: return "Domain Local Security";
    case kGroupTypeSecurity | kGroupTypeUniversal: return "Universal Security";
    case kGroupTypeGlobal: return "Global Distribution";
    case kGroupTypeDomainLocal: return "Domain Local Distribution";
    case kGroupTypeUniversal: return "Universal Distribution";
    default: return "Other";
  }
}

std::vector<GroupRow> read_groups(const std::vector<ldap::Entry>& entries) {
  std::vector<GroupRow> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) {
    GroupRow r;
    r.name = directory::first_attr(e, "sAMAccountName");
    if (r.name.empty()) continue;
    r.dn = e.dn;
    r.description = directory::first_attr(e, "description");
    r.group_type = directory::attr_i64(e, "groupType");
    r.group_type_label = group_type_label(r.group_type);
    r.member_count = attr_octets(e, "member").size();
    rows.push_back(std::move(r));
  }
  return rows;
}

asio::awaitable<Result<std::vector<GroupRow>>> list_groups(directory::DirectoryConnection& conn) {
  std::vector<std::string> attrs{"sAMAccountName", "description", "groupType", "member"};
  auto entries = co_await directory::search_entries(conn.handle, conn.base_dn, ldap::Scope::Subtree, kGroupsFilter,
                                               std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  auto rows = read_groups(*entries);
  sort_by_name(rows, [](const GroupRow& r) -> const std::string& { return r.name; });
  co_return rows;
}

asio::awaitable<Status> create_group(directory::DirectoryConnection& conn, NewGroup group) {
  std::string dn = "CN=" + directory::escape_rdn_value(group.name) + ",CN=Users," + conn.base_dn;
  ldap::AttrValues attrs;
  attrs.push_back({"objectClass", {"top", "group"}});
  attrs.push_back({"cn", {group.name}});
  attrs.push_back({"sAMAccountName", {group.name}});
  attrs.push_back({"groupType", {std::to_string(group.group_type)}});
  if (!group.description.empty()) attrs.push_back({"description", {group.description}});
  auto added = co_await conn.handle.add(std::move(dn), std::move(attrs));
  co_return write_outcome(added, "Failed to create group: ");
}

asio::awaitable<Status> update_group(directory::DirectoryConnection& conn, std::string name, std::string description,
                                     std::optional<std::string> shown_description) {
  auto dn = co_await directory::find_group_dn(conn.handle, conn.base_dn, name);
  if (!dn) co_return std::move(dn).take_error();
  if (shown_description) {
    auto swap = swap_edited("description", *shown_description, description);
    co_return co_await write_edit(conn.handle, std::move(*dn), std::move(swap), "Failed to update group: ");
  }
  // An empty text is a replace with no values: it removes the description, and is a no-op
  // when there is none (a delete would be refused with noSuchAttribute, failing an edit that
  // changes nothing).
  std::vector<Mod> mods;
  mods.push_back(replace_or_clear("description", std::move(description)));
  auto r = co_await conn.handle.modify(*dn, std::move(mods));
  co_return write_outcome(r, "Failed to update group: ");
}

asio::awaitable<Status> delete_group(directory::DirectoryConnection& conn, std::string name) {
  auto dn = co_await directory::find_group_dn(conn.handle, conn.base_dn, name);
  if (!dn) co_return std::move(dn).take_error();
  auto r = co_await conn.handle.del(*dn);
  co_return write_outcome(r, "Failed to delete group: ");
}

std::vector<UserRow> read_members(std::vector<ldap::Entry> entries) {
  // The user reader's rules hold for members too (a missing or unreadable userAccountControl
  // counts as disabled); a member row carries no lock state.
  auto rows = read_users(std::move(entries));
  for (auto& r : rows) {
    r.locked = false;
    r.bad_pwd_count = 0;
  }
  return rows;
}

asio::awaitable<Result<std::vector<UserRow>>> group_members(directory::DirectoryConnection& conn,
                                                            std::string group_name) {
  auto group_dn = co_await directory::find_group_dn(conn.handle, conn.base_dn, group_name);
  if (!group_dn) co_return std::move(group_dn).take_error();

  std::vector<std::string> group_attrs{"member"};
  auto group = co_await directory::search_entries(conn.handle, *group_dn, ldap::Scope::Base, kGroupsFilter,
                                             std::move(group_attrs));
  if (!group) co_return std::move(group).take_error();
  std::vector<std::string> member_dns;
  if (!group->empty()) member_dns = attr_octets(group->front(), "member");

  // One read per member value, as stored: a value that names no entry fails the list, one
  // whose entry has no account name (a foreign security principal) is left out.
  // A member row is read from the user row's attributes but for the lock state ones.
  const std::vector<std::string> attrs =
      user_row_attributes_except({"lockoutTime", "badPwdCount", kAccountControlComputed});
  std::vector<ldap::Entry> members;
  members.reserve(member_dns.size());
  for (auto& member_dn : member_dns) {
    std::vector<std::string> wanted = attrs;
    auto entry = co_await directory::search_entries(conn.handle, std::move(member_dn), ldap::Scope::Base, "(objectClass=*)",
                                               std::move(wanted));
    if (!entry) co_return std::move(entry).take_error();
    if (!entry->empty()) members.push_back(std::move(entry->front()));
  }
  auto rows = read_members(std::move(members));
  sort_by_name(rows, [](const UserRow& r) -> const std::string& { return r.username; });
  co_return rows;
}

namespace {

asio::awaitable<Status> change_member(directory::DirectoryConnection& conn, std::string group_name, std::string username,
                                      Mod::Op op, std::string_view prefix) {
  // The group first: when it is not there, the account is never looked up.
  auto group_dn = co_await directory::find_group_dn(conn.handle, conn.base_dn, std::move(group_name));
  if (!group_dn) co_return std::move(group_dn).take_error();
  auto member_dn = co_await directory::find_user_dn(conn.handle, conn.base_dn, std::move(username));
  if (!member_dn) co_return std::move(member_dn).take_error();
  std::vector<Mod> mods;
  mods.push_back(one_value(op, "member", std::move(*member_dn)));
  auto r = co_await conn.handle.modify(*group_dn, std::move(mods));
  co_return write_outcome(r, prefix);
}

}  // namespace

asio::awaitable<Status> add_member(directory::DirectoryConnection& conn, std::string group_name,
                                   std::string username) {
  return change_member(conn, std::move(group_name), std::move(username), Mod::Op::Add, "Failed to add member: ");
}

asio::awaitable<Status> remove_member(directory::DirectoryConnection& conn, std::string group_name,
                                      std::string username) {
  return change_member(conn, std::move(group_name), std::move(username), Mod::Op::Delete, "Failed to remove member: ");
}

}  // namespace dorvane::directory
