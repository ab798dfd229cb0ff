/*
 * Formats error codes for messages: the category alone decides, so asio's end-of-file code gets
 * words without a number.
 */
#include "ldap/transport.hpp"

#include <fmt/format.h>

namespace dorvane::ldap {

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

}  // namespace dorvane::ldap
