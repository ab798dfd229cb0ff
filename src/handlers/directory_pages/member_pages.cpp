/*
 * Shows the members of one group and handles adding or removing an account. The group's name comes
 * from the request path in all three handlers, and after a change members_path builds the way back
 * to that same group. The changes go through directory_change, with an audit target that names
 * both account and group.
 */
#include "handlers/directory_pages/member_pages.hpp"

#include "db/audit.hpp"
#include "directory/groups.hpp"
#include "handlers/frame.hpp"
#include "util/encoding.hpp"

namespace dorvane::pages {

using web::FieldKind;
using web::RequestContext;
using web::Response;

const web::FormSpec AddMemberForm{{{"username", FieldKind::Text}}};

// Takes the raw name and encodes it here, so callers must not encode it first. Server 3 and group
// "R/D" give "/servers/3/groups/R%2FD/members".
std::string members_path(int64_t id, std::string_view group_name) {
  return "/servers/" + std::to_string(id) + "/groups/" + encode_path_segment(group_name) + "/members";
}

asio::awaitable<Response> group_members_page(const AppState& state, RequestContext& ctx) {
  auto page = co_await begin_page(state, ctx.id());
  if (!page) co_return Response::redirect("/");
  const std::string& group_name = ctx.param("name");
  page->context["group_name"] = group_name;  // as typed in the path; the stored name is never read back
  auto rows = co_await read_list(state, *page, directory::group_members, group_name);
  co_return finish_page(state, *page, "group_members.html", "members", std::move(rows));
}

asio::awaitable<Response> group_add_member(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& group_name = ctx.param("name");
  const std::string& username = ctx.form.text("username");
  // The account comes first in the audit text, but add_member takes the group first. Both are
  // strings, so a swap would compile unnoticed.
  std::string target = link_target(username, group_name);
  co_return co_await directory_change(state, *change, audit_action::kGroupAddMember, std::move(target),
                                      members_path(ctx.id(), group_name), directory::add_member, group_name, username);
}

asio::awaitable<Response> group_remove_member(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& group_name = ctx.param("name");
  // Unlike the add request, which posts the account in its form, removal takes it from the path.
  const std::string& username = ctx.param("username");
  std::string target = unlink_target(username, group_name);
  co_return co_await directory_change(state, *change, audit_action::kGroupRemoveMember, std::move(target),
                                      members_path(ctx.id(), group_name),
                                      directory::remove_member, group_name, username);
}

}  // namespace dorvane::pages
