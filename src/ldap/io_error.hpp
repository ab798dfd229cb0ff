#pragma once
// The display text of a transport failure, shared by the driver and the connectors.
#include <boost/system/error_code.hpp>

#include <string>

#include "ldap/types.hpp"

namespace dorvane::ldap {

// "I/O error: {description} (os error {n})" for an operating-system error (the errno value
// and its standard description); "I/O error: {message}" for any other error.
std::string io_error_text(const boost::system::error_code& ec);

LdapError io_error(const boost::system::error_code& ec);

}  // namespace dorvane::ldap
