#pragma once
// The LDAP client's values as the directory room uses them: everything that knows Active
// Directory speaks LDAP through these.
#include <boost/asio/awaitable.hpp>

#include "ldap/client.hpp"
#include "ldap/types.hpp"

namespace dorvane::directory {

namespace asio = boost::asio;

using ldap::AttrValues;
using ldap::Entry;
using ldap::Handle;
using ldap::LdapResult;
using ldap::Mod;
using ldap::Scope;
using ldap::SearchResult;

}  // namespace dorvane::directory
