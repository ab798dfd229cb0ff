/*
 * Turns an LDAP URL and credentials into a bound handle in two stages, each with its own time
 * limit. First the transport is opened under the connect deadline; then a driver is started on it
 * and the bind goes through the handle as its first operation, under the operation deadline. A
 * failure at either stage comes back as an error text whose prefix tells the stage.
 */
#include "ldap/connection.hpp"

#include <chrono>

#include "ldap/deadline.hpp"
#include "ldap/driver.hpp"
#include "ldap/limits.hpp"
#include "ldap/tcp_connect.hpp"
#include "ldap/tls_transport.hpp"
#include "ldap/unix_connect.hpp"
#include "ldap/url.hpp"
#include "log/logger.hpp"

namespace dorvane::ldap {

namespace {

asio::awaitable<Result<std::unique_ptr<Transport>>> open_transport_unbounded(std::string url, bool skip_tls) {
  auto endpoint = ldap_endpoint(url);
  if (!endpoint) co_return std::move(endpoint).take_error();
  if (endpoint->kind == LdapEndpoint::Kind::Unix) co_return co_await unix_connect(std::move(endpoint->socket_path));

  // The host is passed without a move because the TLS handshake below still needs it.
  auto socket = co_await tcp_connect(endpoint->host, endpoint->port);
  if (!socket) co_return std::move(socket).take_error();
  if (endpoint->kind == LdapEndpoint::Kind::Tcp) co_return make_tcp_transport(std::move(*socket));
  co_return co_await tls_connect(std::move(*socket), std::move(endpoint->host), skip_tls);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Transport>>> open_transport(std::string url, bool skip_tls,
                                                                   std::chrono::milliseconds timeout) {
  // This only creates the suspended coroutine: resolving and connecting begin once within() spawns
  // it, so the timer covers them all.
  auto opening = open_transport_unbounded(std::move(url), skip_tls);
  auto transport = co_await within(timeout, std::move(opening));
  // None also comes back when the caller was cancelled, and it then gets this same timeout text.
  if (!transport) co_return fail(connect_timeout_text(timeout));
  co_return std::move(*transport);
}

asio::awaitable<Result<Handle>> ldap_connect(const ConnectTarget& target) {
  // Without its budget a connection would have no bound on its answers: it is not opened.
  if (!target.answers) co_return fail("Connection failed: no budget for its answers");
  const auto started = std::chrono::steady_clock::now();
  auto transport = co_await open_transport(target.url, target.skip_tls, target.answers->limits().connect_timeout);
  const auto opened = std::chrono::steady_clock::now();
  if (!transport) co_return fail("Connection failed: " + transport.error());

  // The driver runs on its own from here; dropping the last handle ends it and closes the
  // connection, which is how every failure below cleans up.
  Handle handle = start_connection(std::move(*transport), target.answers, target.answers->share(target.server));
  auto bind = co_await handle.simple_bind(target.bind_dn, target.bind_password);
  // A nonzero code means the server answered and refused, for example with result code 49; zero
  // means the bind got no usable answer, as when the connection dropped.
  if (!bind) co_return fail((bind.error_code() != 0 ? "Authentication failed: " : "Bind failed: ") + bind.error());
  if (bind->rc != 0) co_return fail("Authentication failed: " + result_error(*bind).text);
  using ms = std::chrono::duration<double, std::milli>;
  log::debug(kLogTarget, "connected: {:.1f} ms opening the connection, {:.1f} ms binding", ms(opened - started).count(),
             ms(std::chrono::steady_clock::now() - opened).count());
  co_return handle;
}

}  // namespace dorvane::ldap
