#pragma once
// The directory connection of one request: a bound LDAP connection and the domain's base DN,
// read from the root DSE's `defaultNamingContext`.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "directory/ldap.hpp"
#include "ldap/connection.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

// A bound connection and the domain's base DN: the first value of the root DSE's
// `defaultNamingContext` exactly as the server sent it (possibly empty).
struct DirectoryConnection {
  Handle handle;
  std::string base_dn;
};

// ldap_connect, then the base-DN read. Failures: ldap_connect's texts unchanged, the root
// DSE search's own error text, or "Could not determine domain base DN from server".
asio::awaitable<Result<DirectoryConnection>> connect_with_base(const ldap::ConnectTarget& target);

}  // namespace dorvane::directory
