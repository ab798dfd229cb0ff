#pragma once
// The text of an OpenSSL failure, for the TLS connector and the certificate probe alike.
#include <string>

namespace dorvane::ldap {

// The oldest error on this thread's OpenSSL queue, as OpenSSL writes it, or `fallback` when
// the queue is empty; the queue is cleared so that nothing leaks into the next connection's
// text.
std::string take_openssl_error(const char* fallback);

}  // namespace dorvane::ldap
