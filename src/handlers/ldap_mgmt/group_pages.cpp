/*
 * Lists the groups of one directory server and creates, updates or deletes a group there. Each
 * handler loads the server first and answers with a redirect to the root when there is none.
 * Listing ends in a rendered page, while a change ends in an audit row and a redirect to the list,
 * whether the directory work succeeded or not. The connection lives in an inner block in every
 * handler, so it is gone before rendering or auditing starts.
 */
#include "handlers/ldap_mgmt/group_pages.hpp"

#include "db/audit.hpp"
#include "handlers/ldap_mgmt/frame.hpp"
#include "handlers/ldap_mgmt/group_directory.hpp"

namespace dorvane::pages {

using web::FieldKind;
using web::RequestContext;
using web::Response;

// The field names must match those group_create reads by string. The group type is declared as a
// number because it is read with i64.
const web::FormSpec CreateGroupForm{
    {{"name", FieldKind::Text}, {"description", FieldKind::Text}, {"group_type", FieldKind::Int64}}};
// Only the description is posted; the group to update is named by the request parameter, so this
// form cannot rename it.
const web::FormSpec UpdateGroupForm{{{"description", FieldKind::Text}}};

namespace {

std::string groups_path(int64_t id) { return "/servers/" + std::to_string(id) + "/groups"; }

Json rows_json(const std::vector<GroupRow>& rows) {
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(r.to_json());
  return list;
}

}  // namespace

asio::awaitable<Response> groups_page(const AppState& state, RequestContext& ctx) {
  auto page = co_await begin_page(state, ctx.id());
  if (!page) co_return Response::redirect("/");
  // Replaced on both paths through the block below; the empty failure only gives the variable a
  // starting value.
  Result<Json> rows = fail("");
  {
    auto conn = co_await connect_server(state, page->server);
    if (!conn) {
      rows = std::move(conn).take_error();
    } else {
      auto groups = co_await ldap_list_groups(*conn);
      // Both arms are wrapped in Result<Json> because the conditional operator needs one common
      // type for the rows and the error.
      rows = groups ? Result<Json>(rows_json(*groups)) : Result<Json>(std::move(groups).take_error());
    }
  }  // the directory connection ends here, before the page is rendered
  co_return finish_page(state, *page, "groups.html", "groups", std::move(rows));
}

asio::awaitable<Response> group_create(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  Status outcome;
  {
    auto conn = co_await connect_server(state, change->server);
    if (!conn) {
      outcome = std::move(conn).take_error();
    } else {
      // Values are matched to the members of NewGroup by position, so this order must follow its
      // declaration.
      NewGroup group{ctx.form.text("name"), ctx.form.text("description"), ctx.form.i64("group_type")};
      outcome = co_await ldap_create_group(*conn, std::move(group));
    }
  }
  // Creation has no name parameter, so the audit target is the posted name, read from the form
  // again because the group was moved into the call.
  co_return co_await finish_change(state, *change, audit_action::GROUP_CREATE, ctx.form.text("name"),
                                   std::move(outcome), groups_path(ctx.id()));
}

asio::awaitable<Response> group_update(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& name = ctx.param("name");
  Status outcome;
  {
    auto conn = co_await connect_server(state, change->server);
    if (!conn)
      outcome = std::move(conn).take_error();
    else
      outcome = co_await ldap_update_group(*conn, name, ctx.form.text("description"));
  }
  // Reached after a failed connection as well as a failed update, so both are audited under the
  // name of the group.
  co_return co_await finish_change(state, *change, audit_action::GROUP_UPDATE, name, std::move(outcome),
                                   groups_path(ctx.id()));
}

asio::awaitable<Response> group_delete(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& name = ctx.param("name");
  Status outcome;
  {
    auto conn = co_await connect_server(state, change->server);
    if (!conn)
      outcome = std::move(conn).take_error();
    else
      outcome = co_await ldap_delete_group(*conn, name);
  }
  co_return co_await finish_change(state, *change, audit_action::GROUP_DELETE, name, std::move(outcome),
                                   groups_path(ctx.id()));
}

}  // namespace dorvane::pages
