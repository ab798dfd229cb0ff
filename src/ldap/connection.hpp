#pragma once
// The directory connection of one request: open the transport that the server's LDAP URL
// names, bind with the stored credentials, and read the domain's base DN from the root DSE.
//
// Nothing here is pooled, reused or cached; a connection ends when the last copy of its
// handle is dropped (no Unbind is sent). Opening has the connect deadline and each operation
// the operation deadline of ldap/limits.hpp.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "db/records.hpp"
#include "ldap/client.hpp"
#include "ldap/transport.hpp"
#include "util/result.hpp"

namespace dorvane::ldap {

// A bound connection and the domain's base DN: the first value of the root DSE's
// `defaultNamingContext` exactly as the server sent it (possibly empty).
struct DirectoryConnection {
  Handle handle;
  std::string base_dn;
};

// Opens the transport that an LDAP URL names: a Unix socket for ldapi, TCP for ldap, TCP
// and then the TLS handshake for ldaps (`skip_tls` turns certificate checks off). Nothing is
// sent to the directory. The error is the LDAP client's display text ("url parse error: ...",
// "I/O error: ...", "native TLS error: ...", ...), or connect_timeout_text when resolving,
// connecting and the handshake together take longer than the connect deadline.
asio::awaitable<Result<std::unique_ptr<Transport>>> open_transport(std::string url, bool skip_tls);

// Opens, starts the connection's driver and simple-binds with `bind_dn` and `bind_password`
// as stored (an empty pair is an anonymous bind). Failures: "Connection failed: {}",
// "Bind failed: {}" (no answer to the bind), "Authentication failed: {}" (a result code
// other than 0). The record must stay alive until the returned operation completes.
asio::awaitable<Result<Handle>> ldap_connect(const Server& server);

// ldap_connect, then the base-DN read. Failures: ldap_connect's texts unchanged, the root
// DSE search's own error text, or "Could not determine domain base DN from server".
asio::awaitable<Result<DirectoryConnection>> connect_with_base(const Server& server);

}  // namespace dorvane::ldap
