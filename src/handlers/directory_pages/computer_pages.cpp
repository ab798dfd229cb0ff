/*
 * Shows a server's computers and runs the two changes to them, deleting one and enabling or
 * disabling one. Each handler first asks for its frame and goes back to "/" when there is none.
 * The changes then hand the directory operation with its arguments, the audit action and the path
 * of the list to directory_change, whose response is the answer.
 */
#include "handlers/directory_pages/computer_pages.hpp"

#include "db/audit.hpp"
#include "directory/computers.hpp"
#include "handlers/frame.hpp"

namespace dorvane::pages {

using web::RequestContext;
using web::Response;

namespace {

std::string computers_path(int64_t id) { return "/servers/" + std::to_string(id) + "/computers"; }

}  // namespace

asio::awaitable<Response> computers_page(const AppState& state, RequestContext& ctx) {
  auto page = co_await begin_page(state, ctx.id());
  if (!page) co_return Response::redirect("/");
  auto rows = co_await read_list(state, *page, directory::list_computers);
  co_return finish_page(state, *page, "computers.html", "computers", std::move(rows));
}

asio::awaitable<Response> computer_delete(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& name = ctx.param("name");
  co_return co_await directory_change(state, *change, audit_action::kComputerDelete, name, computers_path(ctx.id()),
                                      directory::delete_computer, name);
}

asio::awaitable<Response> computer_toggle(const AppState& state, RequestContext& ctx) {
  // The form alone decides the direction. The same flag picks the audit action and is the argument
  // of set_computer_enabled, so the two cannot disagree.
  bool enable = toggle_enables(ctx.form);
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& name = ctx.param("name");
  const std::string_view action = enable ? audit_action::kComputerEnable : audit_action::kComputerDisable;
  co_return co_await directory_change(state, *change, action, name, computers_path(ctx.id()),
                                      directory::set_computer_enabled, name, enable);
}

}  // namespace dorvane::pages
