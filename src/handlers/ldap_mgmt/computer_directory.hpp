#pragma once
// The computer accounts of a domain: reading them into rows, and the directory operations of
// the computers page (enable/disable, delete). Accounts are never created here: machines join
// the domain through their own operating system.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ldap/connection.hpp"
#include "ldap/types.hpp"
#include "util/result.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

struct ComputerRow {
  std::string dn;
  std::string name;         // cn, the name the change routes find the computer by
  std::string sam_account;  // sAMAccountName
  std::string dns_hostname;
  std::string os;
  std::string os_version;
  // False only for a userAccountControl number with the disabled bit (0x2) set; a missing or
  // unreadable value shows as enabled (unlike the users page, which shows it as disabled).
  bool enabled = true;

  nlohmann::ordered_json to_json() const;
};

// One row per entry with a cn, in the entries' order.
std::vector<ComputerRow> read_computers(const std::vector<ldap::Entry>& entries);

// Every computer object below the base DN (domain controllers included), in name order.
asio::awaitable<Result<std::vector<ComputerRow>>> ldap_list_computers(ldap::DirectoryConnection& conn);

// Both find the computer by its cn.
asio::awaitable<Status> ldap_delete_computer(ldap::DirectoryConnection& conn, std::string name);
asio::awaitable<Status> ldap_set_computer_enabled(ldap::DirectoryConnection& conn, std::string name, bool enable);

}  // namespace dorvane::pages
