/*
 * Serves the list of computer accounts of one directory server, and deletes, enables or disables a
 * single account. A page request turns its connection and listing into one Result, which
 * finish_page renders as rows or as an error. A change collects its Status inside a connection
 * scope and hands it to finish_change, which writes the audit row and then redirects to the list.
 * The handlers keep nothing between requests, as the server record is loaded again by id each
 * time.
 */
#include "handlers/ldap_mgmt/computer_pages.hpp"

#include "db/audit.hpp"
#include "handlers/ldap_mgmt/computer_directory.hpp"
#include "handlers/ldap_mgmt/frame.hpp"

namespace dorvane::pages {

using web::RequestContext;
using web::Response;

namespace {

std::string computers_path(int64_t id) { return "/servers/" + std::to_string(id) + "/computers"; }

Json rows_json(const std::vector<ComputerRow>& rows) {
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(r.to_json());
  return list;
}

}  // namespace

asio::awaitable<Response> computers_page(const AppState& state, RequestContext& ctx) {
  auto page = co_await begin_page(state, ctx.id());
  if (!page) co_return Response::redirect("/");
  // Both branches below replace this placeholder, so its empty text never reaches the page.
  Result<Json> rows = fail("");
  {
    auto conn = co_await connect_server(state, page->server);
    if (!conn) {
      rows = std::move(conn).take_error();
    } else {
      auto computers = co_await ldap_list_computers(*conn);
      rows = computers ? Result<Json>(rows_json(*computers)) : Result<Json>(std::move(computers).take_error());
    }
  }  // the directory connection ends here, before the page is rendered
  co_return finish_page(state, *page, "computers.html", "computers", std::move(rows));
}

asio::awaitable<Response> computer_delete(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& name = ctx.param("name");
  Status outcome;
  {
    // A failed connection becomes the outcome instead of an early return, so that the attempt
    // still gets its audit row.
    auto conn = co_await connect_server(state, change->server);
    if (!conn)
      outcome = std::move(conn).take_error();
    else
      outcome = co_await ldap_delete_computer(*conn, name);
  }
  co_return co_await finish_change(state, *change, audit_action::COMPUTER_DELETE, name, std::move(outcome),
                                   computers_path(ctx.id()));
}

asio::awaitable<Response> computer_toggle(const AppState& state, RequestContext& ctx) {
  bool enable = toggle_enables(ctx.form);
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& name = ctx.param("name");
  Status outcome;
  {
    auto conn = co_await connect_server(state, change->server);
    if (!conn)
      outcome = std::move(conn).take_error();
    else
      outcome = co_await ldap_set_computer_enabled(*conn, name, enable);
  }
  // The audit action follows the requested direction, not the result: an enable that fails is
  // still recorded as COMPUTER_ENABLE, with the failure as its outcome.
  co_return co_await finish_change(state, *change,
                                   enable ? audit_action::COMPUTER_ENABLE : audit_action::COMPUTER_DISABLE, name,
                                   std::move(outcome), computers_path(ctx.id()));
}

}  // namespace dorvane::pages
