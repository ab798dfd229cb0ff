/*
 * Takes the oldest queued error before clearing the queue; the other order would always give the
 * fallback.
 */
#include "ldap/openssl_error.hpp"

#include <openssl/err.h>

namespace dorvane::ldap {

std::string take_openssl_error(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace dorvane::ldap
