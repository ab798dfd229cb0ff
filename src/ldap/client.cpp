#include "ldap/client.hpp"

#include "ldap/driver.hpp"
#include "ldap/filter_parser.hpp"
#include "ldap/messages.hpp"

namespace dorvane::ldap {

namespace {

// A default-constructed handle belongs to no connection; it can send nothing.
LdapError no_connection() { return client_error("op send error: no connection"); }

Outcome<LdapResult> plain_result(Outcome<SearchResult>&& o) {
  if (!o) return std::move(o).take_error();
  return std::move(o.value().result);
}

}  // namespace

asio::awaitable<Outcome<LdapResult>> Handle::simple_bind(std::string dn, std::string password) {
  auto conn = conn_;  // keeps the connection alive for the whole operation
  if (!conn) co_return no_connection();
  co_return plain_result(co_await conn->driver().execute(
      OpKind::Bind, [&](std::int32_t id) { return encode_bind_request(id, dn, password); }));
}

asio::awaitable<Outcome<SearchResult>> Handle::search(std::string base, Scope scope, std::string filter,
                                                      std::vector<std::string> attrs) {
  auto conn = conn_;
  if (!conn) co_return no_connection();
  auto ber_filter = parse_filter(filter);
  if (!ber_filter) co_return client_error(ber_filter.error());
  co_return co_await conn->driver().execute(OpKind::Search, [&](std::int32_t id) {
    return encode_search_request(id, base, scope, *ber_filter, attrs);
  });
}

asio::awaitable<Outcome<LdapResult>> Handle::add(std::string dn, AttrValues attrs) {
  auto conn = conn_;
  if (!conn) co_return no_connection();
  // Refused before anything is queued, so that nothing reaches the server.
  for (const auto& [name, values] : attrs) {
    if (values.empty()) co_return client_error("empty value set for Add");
  }
  co_return plain_result(co_await conn->driver().execute(
      OpKind::Add, [&](std::int32_t id) { return std::move(encode_add_request(id, dn, attrs)).value(); }));
}

asio::awaitable<Outcome<LdapResult>> Handle::modify(std::string dn, std::vector<Mod> mods) {
  auto conn = conn_;
  if (!conn) co_return no_connection();
  co_return plain_result(co_await conn->driver().execute(
      OpKind::Modify, [&](std::int32_t id) { return encode_modify_request(id, dn, mods); }));
}

asio::awaitable<Outcome<LdapResult>> Handle::del(std::string dn) {
  auto conn = conn_;
  if (!conn) co_return no_connection();
  co_return plain_result(
      co_await conn->driver().execute(OpKind::Del, [&](std::int32_t id) { return encode_del_request(id, dn); }));
}

asio::awaitable<Outcome<LdapResult>> Handle::modify_dn(std::string dn, std::string new_rdn, bool delete_old_rdn,
                                                       std::optional<std::string> new_superior) {
  auto conn = conn_;
  if (!conn) co_return no_connection();
  co_return plain_result(co_await conn->driver().execute(OpKind::ModifyDn, [&](std::int32_t id) {
    return encode_modify_dn_request(id, dn, new_rdn, delete_old_rdn, new_superior);
  }));
}

Handle start_connection(std::unique_ptr<Transport> transport) {
  if (!transport) return Handle();
  auto driver = std::make_shared<Driver>(std::move(transport));
  driver->start();
  return Handle(std::make_shared<Connection>(std::move(driver)));
}

}  // namespace dorvane::ldap
