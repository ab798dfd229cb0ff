#pragma once
// LDAP URLs: a small parser with the WHATWG URL Standard's behaviour for the non-special
// schemes that LDAP uses (ldap, ldaps, ldapi), and the choice of transport that a URL names.
//
// Only the parts a connection needs are kept: the scheme, the host and the port. Path, query,
// fragment and user information are recognised (so that they end the host where the
// standard says) and then dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace dorvane::ldap {

struct Url {
  std::string scheme;               // lower-cased
  std::optional<std::string> host;  // none without an authority ("ldap:x", "ldap:/x")
  std::optional<uint16_t> port;     // none when absent or written empty ("host:")
};

// Parses a URL that has no base. The error is the parser's reason alone, e.g. "relative URL
// without a base", "invalid port number", "empty host", "invalid IPv6 address",
// "invalid domain character".
//
// As the standard does for non-special schemes: leading and trailing C0 controls and spaces
// are dropped, tabs and line breaks anywhere are removed, the scheme is lower-cased, and the
// host is kept as written (an opaque host: never lower-cased or decoded; C0 controls and
// non-ASCII bytes are percent-encoded), except that a bracketed IPv6 literal is written in
// its canonical form.
Result<Url> parse_url(std::string_view input);

// Where an LDAP URL says to connect.
struct LdapEndpoint {
  enum class Kind { Tcp, Tls, Unix };
  Kind kind = Kind::Tcp;
  std::string host;         // Tcp and Tls: the host text as the URL holds it
  uint16_t port = 0;        // Tcp and Tls: the URL's port, else 389 (ldap) or 636 (ldaps)
  std::string socket_path;  // Unix: the percent-decoded path; a leading NUL names an
                            // abstract-namespace socket
};

// Resolves an LDAP URL to an endpoint. Errors are the LDAP client's display texts:
// "url parse error: {}", "unknown LDAP URL scheme: {}", "empty Unix domain socket path",
// "the port must be empty in the ldapi scheme", "empty host name in the LDAP URL".
Result<LdapEndpoint> ldap_endpoint(std::string_view url);

// True for a host text that is an IP address literal: a dotted IPv4 address or a bracketed
// IPv6 address. `ip` receives the address without brackets.
bool host_is_ip_literal(std::string_view host, std::string* ip = nullptr);

}  // namespace dorvane::ldap
