/*
 * Carries a directory request from its server id to its answer. Pages pair begin_page with
 * finish_page, changes pair begin_change with finish_change, and the handler opens its own
 * connection in between through connect_server. Both begin functions rely on load_server and give
 * none when it does, which must be checked before the frame is used.
 */
#include "handlers/ldap_mgmt/frame.hpp"

#include "auth/session.hpp"
#include "db/audit.hpp"

namespace dorvane::pages {

asio::awaitable<std::optional<Server>> load_server(const AppState& state, int64_t id) {
  // The id is captured by value because the job is moved into the pool and must not depend on this
  // frame's variables.
  auto job = [id](db::Connection& c) -> Result<std::optional<Server>> {
    auto rows = c.query("SELECT * FROM servers WHERE id = ?", {id});
    if (!rows || rows->empty()) return std::optional<Server>();
    auto s = db::server_from_row(rows->front());
    if (!s) return std::optional<Server>();
    return std::optional<Server>(std::move(s.value()));
  };
  auto r = co_await state.pool->run(std::move(job));
  // The job itself never returns an error, so a failed result here comes from the pool's run and
  // is treated like a missing server.
  co_return r ? std::move(r.value()) : std::nullopt;
}

asio::awaitable<Result<ldap::DirectoryConnection>> connect_server(const AppState& state, const Server& server) {
  // The stored password is sealed at rest; the plain one lives only in this copy, for the bind.
  auto plain = state.secret_box->open(server.bind_password);
  if (!plain) co_return std::move(plain).take_error();
  // The password is replaced in a copy, so the caller's record, which also feeds the page context,
  // keeps the sealed one.
  Server bind_as = server;
  bind_as.bind_password = std::move(plain.value());
  co_return co_await ldap::connect_with_base(bind_as);
}

Status write_outcome(const ldap::Outcome<ldap::LdapResult>& result, std::string_view prefix) {
  if (result) return {};
  const auto& e = result.error();
  if (e.is_result()) return fail(std::string(prefix) + e.text);
  return fail(e.text);
}

asio::awaitable<std::optional<PageFrame>> begin_page(const AppState& state, int64_t id) {
  auto server = co_await load_server(state, id);
  if (!server) co_return std::nullopt;
  PageFrame page{std::move(*server), Json::object()};
  page.context["server"] = server_context(page.server);
  co_return page;
}

web::Response finish_page(const AppState& state, PageFrame& page, std::string_view template_name,
                          std::string_view list_key, Result<Json> rows) {
  if (rows) {
    page.context[std::string(list_key)] = std::move(rows.value());
  } else {
    // The list key is set on failure too, so the template finds a list in either case.
    page.context[std::string(list_key)] = Json::array();
    page.context["error"] = rows.error();
  }
  // Moving the context picks the overload that renders while sending and leaves the frame's
  // context spent, so a frame can be finished only once.
  return render_page(state, template_name, std::move(page.context));
}

asio::awaitable<std::optional<ChangeFrame>> begin_change(const AppState& state, const web::RequestContext& ctx) {
  std::string actor = co_await auth::current_user(state, ctx.request);
  auto server = co_await load_server(state, ctx.id());
  if (!server) co_return std::nullopt;
  co_return ChangeFrame{std::move(actor), std::move(*server)};
}

asio::awaitable<web::Response> finish_change(const AppState& state, const ChangeFrame& change, std::string_view action,
                                             std::string target, Status outcome, std::string list_path) {
  // Awaited before the redirect is built, so the audit write has ended by the time the browser is
  // sent back to the list.
  co_await db::log_audit(*state.pool, change.actor, std::string(action), std::move(target), change.server.id,
                         std::move(outcome));
  co_return web::Response::redirect(std::move(list_path));
}

}  // namespace dorvane::pages
