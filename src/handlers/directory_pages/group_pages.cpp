/*
 * Lists a server's groups and handles creating, editing and deleting one. Each handler loads the
 * server record first and redirects to "/" when there is none, before the directory is asked. The
 * changes have no check of their own to make, so they hand the action, audit target, return path,
 * operation and its arguments to directory_change and return its response.
 */
#include "handlers/directory_pages/group_pages.hpp"

#include "db/audit.hpp"
#include "directory/groups.hpp"
#include "handlers/frame.hpp"

namespace dorvane::pages {

using web::FieldKind;
using web::RequestContext;
using web::Response;

const web::FormSpec CreateGroupForm{
    {{"name", FieldKind::Text}, {"description", FieldKind::Text}, {"group_type", FieldKind::Int64}}};
const web::FormSpec UpdateGroupForm{{{"description", FieldKind::Text}, {"shown_description", FieldKind::OptionalText}}};

namespace {

std::string groups_path(int64_t id) { return "/servers/" + std::to_string(id) + "/groups"; }

}  // namespace

asio::awaitable<Response> groups_page(const AppState& state, RequestContext& ctx) {
  auto page = co_await begin_page(state, ctx.id());
  if (!page) co_return Response::redirect("/");
  auto rows = co_await read_list(state, *page, directory::list_groups);
  co_return finish_page(state, *page, "groups.html", "groups", std::move(rows));
}

asio::awaitable<Response> group_create(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  // The fields are filled by position, so swapping name and description would still compile. The
  // call below reads the name from the form again because group is moved in that same argument
  // list, where the order of evaluation is not fixed.
  directory::NewGroup group{ctx.form.text("name"), ctx.form.text("description"), ctx.form.i64("group_type")};
  co_return co_await directory_change(state, *change, audit_action::kGroupCreate, ctx.form.text("name"),
                                      groups_path(ctx.id()), directory::create_group, std::move(group));
}

asio::awaitable<Response> group_update(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& name = ctx.param("name");
  // Kept as an optional, with no default put in, so update_group can tell a post that lacks the
  // field from one that carries it.
  std::optional<std::string> shown = ctx.form.opt_text("shown_description");
  co_return co_await directory_change(state, *change, audit_action::kGroupUpdate, name, groups_path(ctx.id()),
                                      directory::update_group, name, ctx.form.text("description"), std::move(shown));
}

asio::awaitable<Response> group_delete(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  // The path alone names the group; no form field is read.
  const std::string& name = ctx.param("name");
  co_return co_await directory_change(state, *change, audit_action::kGroupDelete, name, groups_path(ctx.id()),
                                      directory::delete_group, name);
}

}  // namespace dorvane::pages
