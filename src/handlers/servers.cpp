#include "handlers/servers.hpp"

#include "auth/session.hpp"
#include "db/audit.hpp"
#include "db/records.hpp"
#include "db/servers.hpp"
#include "handlers/page.hpp"
#include "handlers/row_json.hpp"
#include "ldap/url.hpp"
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

// How the server's URL connects, for the badge on its card and page: "ldaps" (TLS), "ldap"
// (plain TCP: nothing is encrypted), "ldapi" (a local socket), or "unknown" for a URL that
// names none of these. The badge says TLS is verified only for "ldaps" with checks on.
std::string transport_of(const std::string& url) {
  auto parsed = ldap::parse_url(url);
  if (parsed && (parsed->scheme == "ldaps" || parsed->scheme == "ldap" || parsed->scheme == "ldapi"))
    return parsed->scheme;
  return "unknown";
}

// A server as the dashboard and the server page show it.
Json shown_server(const Server& s) {
  Json j = to_json(s);
  j["transport"] = transport_of(s.ldap_url);
  return j;
}

// The dashboard, with a message above the cards when an edit was refused.
asio::awaitable<Response> render_dashboard(const AppState& state, std::optional<std::string> error) {
  auto servers = co_await db::list_servers(*state.pool);
  Json list = Json::array();
  // A failed query shows the page as if no server were registered.
  if (servers)
    for (const auto& s : *servers) list.push_back(shown_server(s));
  Json context = Json::object();
  context["servers"] = std::move(list);
  if (error) context["error"] = std::move(*error);
  co_return render_page(state, "dashboard.html", context);
}

}  // namespace

asio::awaitable<Response> dashboard(const AppState& state, web::RequestContext&) {
  std::optional<std::string> no_error;
  co_return co_await render_dashboard(state, std::move(no_error));
}

asio::awaitable<Response> server_page(const AppState& state, web::RequestContext& ctx) {
  auto server = co_await db::find_server(*state.pool, ctx.id());
  // A failed query is treated like a missing row, as the directory pages do.
  if (!server || !server->has_value()) co_return Response::redirect("/");
  Json context = Json::object();
  context["server"] = shown_server(**server);
  co_return render_page(state, "server_detail.html", context);
}

asio::awaitable<Response> create_server(const AppState& state, web::RequestContext& ctx) {
  std::string actor = auth::current_user(ctx.request);
  Server server = server_from_form(ctx.form, 0);
  db::AuditRecord audit{std::move(actor), audit_action::kServerCreate, ctx.form.text("name"), std::nullopt};
  Status outcome = co_await db::insert_server(*state.pool, *state.secret_box, std::move(server), std::move(audit));
  (void)outcome;  // audited with the change; the dashboard shows no message
  co_return Response::redirect("/");
}

asio::awaitable<Response> update_server(const AppState& state, web::RequestContext& ctx) {
  std::string actor = auth::current_user(ctx.request);
  Server server = server_from_form(ctx.form, ctx.id());
  db::AuditRecord audit{std::move(actor), audit_action::kServerUpdate, ctx.form.text("name"), ctx.id()};
  Status outcome = co_await db::update_server(*state.pool, *state.secret_box, std::move(server), std::move(audit));
  // The one refusal the administrator must act on is shown; other failures are only audited.
  if (!outcome && outcome.error() == db::kBindPasswordRequired) {
    std::optional<std::string> error(outcome.error());
    co_return co_await render_dashboard(state, std::move(error));
  }
  co_return Response::redirect("/");
}

asio::awaitable<Response> delete_server(const AppState& state, web::RequestContext& ctx) {
  std::string actor = auth::current_user(ctx.request);
  db::AuditRecord audit{std::move(actor), audit_action::kServerDelete, std::to_string(ctx.id()), ctx.id()};
  Status outcome = co_await db::delete_server(*state.pool, ctx.id(), std::move(audit));
  (void)outcome;  // audited with the change; the dashboard shows no message
  co_return Response::redirect("/");
}

asio::awaitable<Response> audit_page(const AppState& state, web::RequestContext&) {
  auto entries = co_await db::recent_audit(*state.pool, db::kAuditPageLimit);
  Json list = Json::array();
  // A failed read shows the page as if the log were empty; the reason goes to the log.
  if (entries)
    for (const auto& e : *entries) list.push_back(to_json(e));
  else
    log::error("Dorvane::audit", "Could not read the audit log: {}", entries.error());
  Json context = Json::object();
  context["entries"] = std::move(list);
  co_return render_page(state, "audit.html", context);
}

}  // namespace dorvane::pages
