#include "handlers/servers.hpp"

#include "auth/session.hpp"
#include "db/audit.hpp"
#include "db/records.hpp"
#include "db/servers.hpp"
#include "handlers/page.hpp"
#include "log/logger.hpp"

namespace dorvane::pages {

using web::FieldKind;
using web::Response;

const web::FormSpec ServerForm{{{"name", FieldKind::Text},
                                {"ldap_url", FieldKind::Text},
                                {"bind_dn", FieldKind::Text},
                                {"bind_password", FieldKind::Text},
                                {"skip_tls", FieldKind::Flag}}};

namespace {

Server server_from_form(const web::Form& form, int64_t id) {
  Server s;
  s.id = id;
  s.name = form.text("name");
  s.ldap_url = form.text("ldap_url");
  s.bind_dn = form.text("bind_dn");
  s.bind_password = form.text("bind_password");
  s.skip_tls = form.flag("skip_tls");
  return s;
}

}  // namespace

asio::awaitable<Response> dashboard(const AppState& state, web::RequestContext&) {
  auto servers = co_await db::list_servers(*state.pool);
  Json list = Json::array();
  // A failed query shows the page as if no server were registered.
  if (servers)
    for (const auto& s : *servers) list.push_back(server_context(s));
  Json context = Json::object();
  context["servers"] = std::move(list);
  co_return render_page(state, "dashboard.html", context);
}

asio::awaitable<Response> server_page(const AppState& state, web::RequestContext& ctx) {
  auto server = co_await db::find_server(*state.pool, ctx.id());
  // A failed query is treated like a missing row, as the directory pages do.
  if (!server || !server->has_value()) co_return Response::redirect("/");
  Json context = Json::object();
  context["server"] = server_context(**server);
  co_return render_page(state, "server_detail.html", context);
}

asio::awaitable<Response> create_server(const AppState& state, web::RequestContext& ctx) {
  std::string actor = co_await auth::current_user(state, ctx.request);
  Server server = server_from_form(ctx.form, 0);
  Status outcome = co_await db::insert_server(*state.pool, *state.secret_box, std::move(server));
  co_await db::log_audit(*state.pool, actor, audit_action::kServerCreate, ctx.form.text("name"), std::nullopt,
                         std::move(outcome));
  co_return Response::redirect("/");
}

asio::awaitable<Response> update_server(const AppState& state, web::RequestContext& ctx) {
  std::string actor = co_await auth::current_user(state, ctx.request);
  Server server = server_from_form(ctx.form, ctx.id());
  Status outcome = co_await db::update_server(*state.pool, *state.secret_box, std::move(server));
  std::optional<int64_t> server_id(ctx.id());
  co_await db::log_audit(*state.pool, actor, audit_action::kServerUpdate, ctx.form.text("name"), server_id,
                         std::move(outcome));
  co_return Response::redirect("/");
}

asio::awaitable<Response> delete_server(const AppState& state, web::RequestContext& ctx) {
  std::string actor = co_await auth::current_user(state, ctx.request);
  Status outcome = co_await db::delete_server(*state.pool, ctx.id());
  std::optional<int64_t> server_id(ctx.id());
  co_await db::log_audit(*state.pool, actor, audit_action::kServerDelete, std::to_string(ctx.id()), server_id,
                         std::move(outcome));
  co_return Response::redirect("/");
}

asio::awaitable<Response> audit_page(const AppState& state, web::RequestContext&) {
  auto entries = co_await db::recent_audit(*state.pool, db::kAuditPageLimit);
  Json list = Json::array();
  // A failed read shows the page as if the log were empty; the reason goes to the log.
  if (entries)
    for (const auto& e : *entries) list.push_back(audit_entry_context(e));
  else
    log::error("Dorvane::audit", "Could not read the audit log: {}", entries.error());
  Json context = Json::object();
  context["entries"] = std::move(list);
  co_return render_page(state, "audit.html", context);
}

}  // namespace dorvane::pages
