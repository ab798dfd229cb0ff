#pragma once
// The computer accounts of a domain: reading them into rows, enabling or disabling one and
// deleting one. Accounts are never created here: machines join the domain through their own
// operating system.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "directory/connection.hpp"
#include "directory/ldap.hpp"
#include "ldap/types.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

namespace asio = boost::asio;

struct ComputerRow {
  std::string dn;
  std::string name;         // cn, the name a change finds the computer by
  std::string sam_account;  // sAMAccountName
  std::string dns_hostname;
  std::string os;
  std::string os_version;
  // False only for a userAccountControl number with the disabled bit set; a missing or
  // unreadable value counts as enabled (UnreadableControl::ShowsEnabled; a user row counts it
  // as disabled).
  bool enabled = true;
};

// One row per entry with a cn, in the entries' order.
std::vector<ComputerRow> read_computers(const std::vector<ldap::Entry>& entries);

// Every computer object below the base DN (domain controllers included), in name order.
asio::awaitable<Result<std::vector<ComputerRow>>> list_computers(directory::DirectoryConnection& conn);

// Both find the computer by its cn and change nothing when two computers share it (in two
// containers): "More than one computer is named '{}'".
asio::awaitable<Status> delete_computer(directory::DirectoryConnection& conn, std::string name);
asio::awaitable<Status> set_computer_enabled(directory::DirectoryConnection& conn, std::string name, bool enable);

}  // namespace dorvane::directory
