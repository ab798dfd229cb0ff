#pragma once
// TLS for ldaps connections, over OpenSSL. Every connection gets a client configuration of
// its own (nothing is shared or cached between connections):
//   - TLS 1.2 at the lowest, the library's highest (TLS 1.3) at the top;
//   - the TLS 1.2 cipher list "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";
//   - server name indication with the URL's host text, unless the host is an IP literal;
//   - unless verification is skipped: the chain checked against the trusted roots, and the
//     certificate checked against the host name (a wildcard only as a whole left-most label)
//     or, for an IP literal, against the address;
//   - trusted roots: OpenSSL's default locations, plus SSL_CERT_FILE and SSL_CERT_DIR, or
//     when those are not set the first CA bundle and certificate directory found at the
//     usual distribution locations;
//   - skipping verification means SSL_VERIFY_NONE: neither chain nor name is looked at.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "ldap/transport.hpp"
#include "util/result.hpp"

namespace dorvane::ldap {

// The cipher list offered for TLS 1.2.
inline constexpr const char* kTlsCipherList = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

// Runs the client handshake on a connected socket. `host` is the host text of the URL as
// written (a bracketed IPv6 literal included). Errors: "native TLS error: {OpenSSL's error
// text}", followed by " ({verification result})" when the certificate failed verification.
asio::awaitable<Result<std::unique_ptr<Transport>>> tls_connect(asio::ip::tcp::socket socket, std::string host,
                                                                bool skip_verify);

}  // namespace dorvane::ldap
