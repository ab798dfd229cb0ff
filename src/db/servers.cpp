#include "db/servers.hpp"

#include "secrets/crypto.hpp"

namespace dorvane::db {

asio::awaitable<Result<std::vector<Server>>> list_servers(Pool& pool) {
  auto job = [](Connection& c) -> Result<std::vector<Server>> {
    auto rows = c.query(kListServers);
    if (!rows) return std::move(rows).take_error();
    std::vector<Server> servers;
    servers.reserve(rows->size());
    for (const auto& row : *rows) {
      auto s = server_from_row(row);
      if (!s) return std::move(s).take_error();
      servers.push_back(std::move(s.value()));
    }
    return servers;
  };
  auto r = co_await pool.run(std::move(job));
  co_return r;
}

asio::awaitable<Result<std::optional<Server>>> find_server(Pool& pool, int64_t id) {
  auto job = [id](Connection& c) -> Result<std::optional<Server>> {
    auto rows = c.query(kSelectServer, {id});
    if (!rows) return std::move(rows).take_error();
    if (rows->empty()) return std::optional<Server>();
    auto s = server_from_row(rows->front());
    if (!s) return std::move(s).take_error();
    return std::optional<Server>(std::move(s.value()));
  };
  auto r = co_await pool.run(std::move(job));
  co_return r;
}

asio::awaitable<Status> insert_server(Pool& pool, const secrets::SecretBox& box, Server server) {
  auto sealed = box.seal(server.bind_password);
  secrets::wipe(server.bind_password);
  if (!sealed) co_return Status(std::move(sealed).take_error());
  auto job = [&](Connection& c) -> Status {
    auto r = c.execute(kInsertServer, {server.name, server.ldap_url, server.bind_dn, *sealed, server.skip_tls});
    if (!r) return std::move(r).take_error();
    return {};
  };
  auto s = co_await pool.run(std::move(job));
  co_return s;
}

asio::awaitable<Status> update_server(Pool& pool, const secrets::SecretBox& box, Server server) {
  std::optional<std::string> sealed;
  if (!server.bind_password.empty()) {
    auto r = box.seal(server.bind_password);
    secrets::wipe(server.bind_password);
    if (!r) co_return Status(std::move(r).take_error());
    sealed = std::move(r.value());
  }
  auto job = [&](Connection& c) -> Status {
    if (sealed) {
      auto r = c.execute(kUpdateServer, {server.name, server.ldap_url, server.bind_dn, *sealed, server.skip_tls, server.id});
      if (!r) return std::move(r).take_error();
      return {};
    }
    auto r = c.execute(kUpdateServerKeepPassword, {server.name, server.ldap_url, server.bind_dn, server.skip_tls, server.id});
    if (!r) return std::move(r).take_error();
    // A password stored before encryption existed is sealed now that the server is saved.
    // The write only happens while the column still holds what was read, so a password
    // saved by another request in between is never overwritten.
    auto rows = c.query("SELECT bind_password FROM servers WHERE id = ?", {server.id});
    if (!rows || rows->empty()) return {};
    auto stored = rows->front().text("bind_password");
    if (!stored || secrets::SecretBox::is_sealed(*stored)) return {};
    auto resealed = box.seal(*stored);
    if (!resealed) return {};
    auto w = c.execute("UPDATE servers SET bind_password = ? WHERE id = ? AND bind_password = ?",
                       {*resealed, server.id, *stored});
    secrets::wipe(*stored);
    (void)w;
    return {};
  };
  auto s = co_await pool.run(std::move(job));
  co_return s;
}

asio::awaitable<Status> delete_server(Pool& pool, int64_t id) {
  auto job = [id](Connection& c) -> Status {
    auto r = c.execute(kDeleteServer, {id});
    if (!r) return std::move(r).take_error();
    return {};
  };
  auto s = co_await pool.run(std::move(job));
  co_return s;
}

Status reveal_bind_password(const secrets::SecretBox& box, Server& server) {
  auto plain = box.open(server.bind_password);
  if (!plain) return std::move(plain).take_error();
  secrets::wipe(server.bind_password);
  server.bind_password = std::move(plain.value());
  return {};
}

}  // namespace dorvane::db
