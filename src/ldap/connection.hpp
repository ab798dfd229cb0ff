#pragma once
// Opening a bound LDAP connection to a target: open the transport that the URL names and
// simple-bind with the given credentials.
//
// Nothing here is pooled, reused or cached; a connection ends when the last copy of its
// handle is dropped (no Unbind is sent). Opening has the connect deadline and each operation
// the operation deadline of the target's limits (ldap/limits.hpp, carried by its answer budget).
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "ldap/answer_budget.hpp"
#include "ldap/client.hpp"
#include "ldap/transport.hpp"
#include "util/result.hpp"

namespace dorvane::ldap {

// Where to connect and as whom. The password is the plain one, for the bind only.
struct ConnectTarget {
  std::string url;
  bool skip_tls = false;  // no certificate or host-name checks for ldaps
  std::string bind_dn;
  std::string bind_password;
  // The server whose share of the answer budget the connection's answers count in: the caller's
  // number for it, the same for every connection to it; none for none.
  std::optional<AnswerBudget::ServerId> server;
  // Where the connection's answers count, and the limits it keeps to: the process's one budget.
  std::shared_ptr<AnswerBudget> answers;
};

// Opens the transport that an LDAP URL names: a Unix socket for ldapi, TCP for ldap, TCP
// and then the TLS handshake for ldaps (`skip_tls` turns certificate checks off). Nothing is
// sent to the directory. The error is the LDAP client's display text ("url parse error: ...",
// "I/O error: ...", "native TLS error: ...", ...), or connect_timeout_text when resolving,
// connecting and the handshake together take longer than `timeout`.
asio::awaitable<Result<std::unique_ptr<Transport>>> open_transport(std::string url, bool skip_tls,
                                                                   std::chrono::milliseconds timeout = kConnectTimeout);

// Opens, starts the connection's driver and simple-binds with `bind_dn` and `bind_password`
// (an empty pair is an anonymous bind). Failures: "Connection failed: {}", "Bind failed: {}"
// (no answer to the bind), "Authentication failed: {}" (a result code other than 0). The
// target must stay alive until the returned operation completes, and name its answer budget.
asio::awaitable<Result<Handle>> ldap_connect(const ConnectTarget& target);

}  // namespace dorvane::ldap
