#include "ldap/connection.hpp"

#include "ldap/deadline.hpp"
#include "ldap/limits.hpp"
#include "ldap/lookups.hpp"
#include "ldap/tcp_connect.hpp"
#include "ldap/tls_transport.hpp"
#include "ldap/unix_connect.hpp"
#include "ldap/url.hpp"

namespace dorvane::ldap {

namespace {

asio::awaitable<Result<std::unique_ptr<Transport>>> open_transport_unbounded(std::string url, bool skip_tls) {
  auto endpoint = ldap_endpoint(url);
  if (!endpoint) co_return std::move(endpoint).take_error();
  if (endpoint->kind == LdapEndpoint::Kind::Unix) co_return co_await unix_connect(std::move(endpoint->socket_path));

  auto socket = co_await tcp_connect(endpoint->host, endpoint->port);
  if (!socket) co_return std::move(socket).take_error();
  if (endpoint->kind == LdapEndpoint::Kind::Tcp) co_return make_tcp_transport(std::move(*socket));
  co_return co_await tls_connect(std::move(*socket), std::move(endpoint->host), skip_tls);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Transport>>> open_transport(std::string url, bool skip_tls) {
  const auto timeout = ldap_limits().connect_timeout;
  auto opening = open_transport_unbounded(std::move(url), skip_tls);
  auto transport = co_await within(timeout, std::move(opening));
  if (!transport) co_return fail(connect_timeout_text(timeout));
  co_return std::move(*transport);
}

asio::awaitable<Result<Handle>> ldap_connect(const Server& server) {
  auto transport = co_await open_transport(server.ldap_url, server.skip_tls);
  if (!transport) co_return fail("Connection failed: " + transport.error());

  // The driver runs on its own from here; dropping the last handle ends it and closes the
  // connection, which is how every failure below cleans up.
  Handle handle = start_connection(std::move(*transport));
  auto bind = co_await handle.simple_bind(server.bind_dn, server.bind_password);
  if (!bind) {
    const LdapError& e = bind.error();
    co_return fail((e.is_result() ? "Authentication failed: " : "Bind failed: ") + e.text);
  }
  if (bind->rc != 0) co_return fail("Authentication failed: " + result_error(*bind).text);
  co_return handle;
}

asio::awaitable<Result<DirectoryConnection>> connect_with_base(const Server& server) {
  auto handle = co_await ldap_connect(server);
  if (!handle) co_return std::move(handle).take_error();

  // (The attribute list is a named local: g++ 12 rejects a braced list inside co_await.)
  std::vector<std::string> attrs{"defaultNamingContext"};
  auto entries = co_await search_entries(*handle, "", Scope::Base, "(objectClass=*)", std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  if (!entries->empty()) {
    // Looked up by its exact name among the text values; the first value is taken as it
    // stands, an empty one included.
    if (const auto* values = entries->front().text("defaultNamingContext"); values && !values->empty())
      co_return DirectoryConnection{std::move(*handle), values->front()};
  }
  co_return fail("Could not determine domain base DN from server");
}

}  // namespace dorvane::ldap
