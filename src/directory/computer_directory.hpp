#pragma once
// The computer accounts of a domain: reading them into rows, and the directory operations of
// the computers page (enable/disable, delete). Accounts are never created here: machines join
// the domain through their own operating system.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "directory/connection.hpp"
#include "directory/ldap.hpp"
#include "ldap/types.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

namespace asio = boost::asio;

struct ComputerRow {
  std::string dn;
  std::string name;         // cn, the name the change routes find the computer by
  std::string sam_account;  // sAMAccountName
  std::string dns_hostname;
  std::string os;
  std::string os_version;
  // False only for a userAccountControl number with the disabled bit set; a missing or
  // unreadable value shows as enabled (UnreadableControl::ShowsEnabled; the users page shows
  // it as disabled).
  bool enabled = true;

  nlohmann::ordered_json to_json() const;
};

// One row per entry with a cn, in the entries' order.
std::vector<ComputerRow> read_computers(const std::vector<ldap::Entry>& entries);

// Every computer object below the base DN (domain controllers included), in name order.
asio::awaitable<Result<std::vector<ComputerRow>>> ldap_list_computers(directory::DirectoryConnection& conn);

// Both find the computer by its cn.
asio::awaitable<Status> ldap_delete_computer(directory::DirectoryConnection& conn, std::string name);
asio::awaitable<Status> ldap_set_computer_enabled(directory::DirectoryConnection& conn, std::string name, bool enable);

}  // namespace dorvane::directory
