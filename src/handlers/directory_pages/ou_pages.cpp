/*
 * Shows a domain's organizational units as a tree and handles creating, renaming, deleting and
 * filling them. The page is built from two lists that read_ou_lists derives from a single
 * directory query, and finish_page puts them into the context by key. The four changes take their
 * input from the form, since a DN identifies the unit, and pass through directory_change back to
 * the page.
 */
#include "handlers/directory_pages/ou_pages.hpp"

#include "db/audit.hpp"
#include "directory/ous.hpp"
#include "handlers/frame.hpp"

namespace dorvane::pages {

using web::FieldKind;
using web::RequestContext;
using web::Response;

const web::FormSpec CreateOuForm{
    {{"name", FieldKind::Text}, {"description", FieldKind::Text}, {"parent_dn", FieldKind::Text}}};
const web::FormSpec RenameOuForm{{{"ou_dn", FieldKind::Text}, {"new_name", FieldKind::Text}}};
const web::FormSpec DeleteOuForm{{{"ou_dn", FieldKind::Text}}};
const web::FormSpec MoveObjectForm{{{"sam_account", FieldKind::Text}, {"target_ou_dn", FieldKind::Text}}};

namespace {

std::string ous_path(int64_t id) { return "/servers/" + std::to_string(id) + "/ous"; }

// The page's two lists: the OUs in tree order (`ou_nodes`) and the choices of its selects,
// the domain root first (`ous_flat`). The base DN goes into the context once connected.
asio::awaitable<Result<Json>> read_ou_lists(const AppState& state, PageFrame& page) {
  // The connection belongs to this coroutine, so it is released before ous_page renders anything.
  auto conn = co_await connect_server(state, page.server);
  if (!conn) co_return std::move(conn).take_error();
  // Set before the query, so the page still has the base DN when listing fails; when connecting
  // fails the entry is absent.
  page.context["base_dn"] = conn->base_dn;
  auto rows = co_await directory::list_ous(*conn);
  if (!rows) co_return std::move(rows).take_error();
  // Sorting comes first because both lists are made from these rows, and the choices should follow
  // the tree order too.
  directory::sort_ou_tree(*rows);

  // The choices must be derived before rows is moved into ou_nodes below.
  std::vector<directory::DnNameRow> choices = directory::ou_choices(*rows);
  // The root is added by hand at the front, so the select has an entry even in a domain without
  // any OUs.
  choices.insert(choices.begin(), directory::domain_root_choice(conn->base_dn));
  Json lists = Json::object();
  lists["ou_nodes"] = rows_json(std::move(*rows));
  lists["ous_flat"] = rows_json(std::move(choices));
  co_return lists;
}

}  // namespace

asio::awaitable<Response> ous_page(const AppState& state, RequestContext& ctx) {
  auto page = co_await begin_page(state, ctx.id());
  if (!page) co_return Response::redirect("/");
  auto lists = co_await read_ou_lists(state, *page);
  // These keys must match the ones read_ou_lists sets. A key that is not found there becomes an
  // empty array without an error.
  co_return finish_page(state, *page, "ous.html", {"ou_nodes", "ous_flat"}, std::move(lists));
}

asio::awaitable<Response> ou_create(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& name = ctx.form.text("name");
  const std::string& parent_dn = ctx.form.text("parent_dn");
  // The audit names the new unit by its future DN, built from the name and the parent, while
  // create_ou receives the parts.
  std::string target = directory::new_ou_dn(name, parent_dn);
  co_return co_await directory_change(state, *change, audit_action::kOuCreate, std::move(target), ous_path(ctx.id()),
                                      directory::create_ou, name, ctx.form.text("description"), parent_dn);
}

asio::awaitable<Response> ou_rename(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& ou_dn = ctx.form.text("ou_dn");
  const std::string& new_name = ctx.form.text("new_name");
  // The audit target pairs the old DN with the new name, so the record shows both sides of the
  // rename.
  std::string target = link_target(ou_dn, new_name);
  co_return co_await directory_change(state, *change, audit_action::kOuRename, std::move(target), ous_path(ctx.id()),
                                      directory::rename_ou, ou_dn, new_name);
}

asio::awaitable<Response> ou_delete(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& ou_dn = ctx.form.text("ou_dn");
  co_return co_await directory_change(state, *change, audit_action::kOuDelete, ou_dn, ous_path(ctx.id()),
                                      directory::delete_ou, ou_dn);
}

asio::awaitable<Response> ou_move_object(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  // The object is given by account name and the destination by DN; move_object takes them in that
  // order.
  const std::string& sam_account = ctx.form.text("sam_account");
  const std::string& target_ou_dn = ctx.form.text("target_ou_dn");
  std::string target = link_target(sam_account, target_ou_dn);
  co_return co_await directory_change(state, *change, audit_action::kOuMoveObject, std::move(target),
                                      ous_path(ctx.id()), directory::move_object, sam_account, target_ou_dn);
}

}  // namespace dorvane::pages
