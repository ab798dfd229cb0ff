#pragma once
// Opening the LDAP client's bound connection to a target, for the tests of connecting: a target
// with an administrator's credentials, and the outcome of connecting as one text.
#include <string>

#include "ldap/connection.hpp"

namespace dorvane::test {

// The bind name of target_for (the fake LDAP server takes any name).
inline const std::string kAdministratorDn = "CN=Administrator,CN=Users,DC=dorvane,DC=test";

// A target for `url` bound as `bind_dn` with `password`, certificates checked, with an answer
// budget of its own of the default limits.
ldap::ConnectTarget target_for(const std::string& url, std::string bind_dn = kAdministratorDn,
                               std::string password = "secret");

// ldap_connect's outcome as one text: "base [<dn>]", the first defaultNamingContext value of
// the root DSE read over the bound connection ("no base DN" when it has none), or the failure
// text. The connection is dropped before the io_context runs dry, as at the end of a request.
std::string ldap_connect_text(const ldap::ConnectTarget& target);

}  // namespace dorvane::test
