/*
 * Takes one request from server record through directory connection and checks to the rendered
 * report; a failed connection still renders the page, with `error` in the context instead of
 * `report`.
 */
#include "handlers/health/health_page.hpp"

#include <chrono>

#include "handlers/frame.hpp"
#include "handlers/health/report_json.hpp"
#include "health/run.hpp"

namespace dorvane::pages {

asio::awaitable<web::Response> health_page(const AppState& state, web::RequestContext& ctx) {
  auto page = co_await begin_page(state, ctx.id());
  if (!page) co_return web::Response::redirect("/");
  // The run's time counts from just before the connection is opened.
  const auto started = std::chrono::steady_clock::now();
  auto conn = co_await connect_server(state, page->server);
  if (!conn) {
    page->context["error"] = conn.error();
  } else {
    // The run takes the connection over, so nothing after this line may use `conn`.
    auto report = co_await health::run_health_checks(std::move(conn.value()), page->server.ldap_url, started);
    page->context["report"] = to_json(report);
  }
  co_return render_page(state, "health.html", page->context);
}

}  // namespace dorvane::pages
