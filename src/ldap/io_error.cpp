/*
 * Words transport failures for display and wraps them as client errors.
 */
#include "ldap/io_error.hpp"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include <system_error>

namespace dorvane::ldap {

std::string io_error_text(const boost::system::error_code& ec) {
  // Tested first because end of stream is Asio's own code, with no errno value, and would
  // otherwise get the generic wording below.
  if (ec == boost::asio::error::eof) return "I/O error: the server closed the connection";
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return fmt::format("I/O error: {} (os error {})", std::system_category().message(ec.value()), ec.value());
  }
  return fmt::format("I/O error: {}", ec.message());
}

LdapError io_error(const boost::system::error_code& ec) { return client_error(io_error_text(ec)); }

}  // namespace dorvane::ldap
