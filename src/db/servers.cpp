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

asio::awaitable<Status> insert_server(Pool& pool, const secrets::SecretBox& box, Server server, AuditRecord audit) {
  auto sealed = box.seal(server.bind_password);
  secrets::wipe(server.bind_password);
  auto job = [&](Connection& c) -> Status {
    return run_audited(c, audit, [&](Connection& tx) -> Status {
      if (!sealed) return Status(Error{sealed.error()});
      auto r = tx.execute(kInsertServer, {server.name, server.ldap_url, server.bind_dn, *sealed, server.skip_tls});
      if (!r) return std::move(r).take_error();
      return {};
    });
  };
  auto s = co_await pool.run(std::move(job));
  co_return s;
}

namespace {

// Keeping the stored password is refused when the edit points it at another URL or account,
// or stops checking who answers at the stored one. Turning checks back on, or leaving them
// as they are, gives the password to no peer it was not already going to.
Status check_kept_password_target(Connection& c, const Server& server) {
  auto rows = c.query(kSelectServerTarget, {server.id});
  if (!rows) return std::move(rows).take_error();
  if (rows->empty()) return {};  // no row: the update changes nothing
  auto url = rows->front().text("ldap_url");
  if (!url) return std::move(url).take_error();
  auto dn = rows->front().text("bind_dn");
  if (!dn) return std::move(dn).take_error();
  auto skipped = rows->front().boolean("skip_tls");
  if (!skipped) return std::move(skipped).take_error();
  const bool checks_turned_off = !*skipped && server.skip_tls;
  if (*url != server.ldap_url || *dn != server.bind_dn || checks_turned_off)
    return fail(std::string(kBindPasswordRequired));
  return {};
}

}  // namespace

asio::awaitable<Status> update_server(Pool& pool, const secrets::SecretBox& box, Server server, AuditRecord audit) {
  std::optional<Result<std::string>> sealed;
  if (!server.bind_password.empty()) {
    sealed.emplace(box.seal(server.bind_password));
    secrets::wipe(server.bind_password);
  }
  auto change = [&](Connection& c) -> Status {
    if (sealed) {
      if (!*sealed) return Status(Error{sealed->error()});
      auto r = c.execute(kUpdateServer, {server.name, server.ldap_url, server.bind_dn, **sealed, server.skip_tls, server.id});
      if (!r) return std::move(r).take_error();
      return {};
    }
    // Checked inside the transaction, so no other edit can change the target in between.
    if (auto allowed = check_kept_password_target(c, server); !allowed) return allowed;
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
  auto job = [&](Connection& c) -> Status { return run_audited(c, audit, change); };
  auto s = co_await pool.run(std::move(job));
  co_return s;
}

asio::awaitable<Status> delete_server(Pool& pool, int64_t id, AuditRecord audit) {
  auto job = [id, &audit](Connection& c) -> Status {
    return run_audited(c, audit, [id](Connection& tx) -> Status {
      auto r = tx.execute(kDeleteServer, {id});
      if (!r) return std::move(r).take_error();
      return {};
    });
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
