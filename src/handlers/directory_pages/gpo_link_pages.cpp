/*
 * Shows where a group policy object is linked and carries out requests to link or unlink it. The
 * page handler opens the connection itself and fills several context entries from one lookup. The
 * two change handlers run the same course: begin_change, a GUID check, the directory operation if
 * the check passes, then finish_change, which audits the outcome and chooses the response. Both
 * lead back to the links page of the same object.
 */
#include "handlers/directory_pages/gpo_link_pages.hpp"

#include "db/audit.hpp"
#include "directory/gpo_links.hpp"
#include "directory/gpos.hpp"
#include "handlers/frame.hpp"
#include "util/encoding.hpp"

namespace dorvane::pages {

using web::FieldKind;
using web::RequestContext;
using web::Response;

const web::FormSpec GpoLinkForm{{{"ou_dn", FieldKind::Text}}};

namespace {

// The guid comes from the request path, so it is encoded as one segment; a slash in it would
// otherwise change the path.
std::string gpo_links_path(int64_t id, std::string_view guid) {
  return "/servers/" + std::to_string(id) + "/gpo/" + encode_path_segment(guid) + "/links";
}

}  // namespace

asio::awaitable<Response> gpo_links_page(const AppState& state, RequestContext& ctx) {
  auto page = co_await begin_page(state, ctx.id());
  if (!page) co_return Response::redirect("/");
  const std::string& guid = ctx.param("guid");
  Json& context = page->context;
  context["guid"] = guid;
  {
    auto conn = co_await connect_server(state, page->server);
    // Without a connection the page is still rendered: the guid stands in for the name, and both
    // lists are empty arrays beside the error.
    if (!conn) {
      context["error"] = conn.error();
      context["gpo_name"] = guid;
      context["links"] = Json::array();
      context["ous"] = Json::array();
    } else {
      // Only links carries its own failure, so a failed link search still leaves the name and the
      // possible targets on the page.
      auto found = co_await directory::gpo_links(*conn, guid);
      // A failed search for links is shown, never passed off as "not linked anywhere".
      if (!found.links) context["error"] = found.links.error();
      context["gpo_name"] = std::move(found.gpo_name);
      context["links"] = found.links ? rows_json(std::move(*found.links)) : Json::array();
      context["ous"] = rows_json(std::move(found.ous));
    }
  }  // the connection is dropped before the page is rendered
  co_return render_page(state, "gpo_links.html", context);
}

asio::awaitable<Response> gpo_link(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& guid = ctx.param("guid");
  const std::string& ou_dn = ctx.form.text("ou_dn");
  // A guid that is no GUID (one that could break out of its gPLink entry among them) is refused
  // before anything is opened.
  std::string target = link_target(guid, ou_dn);
  // A failed check skips the directory call but not finish_change, so the refused attempt is
  // audited too. target is moved only in that last call, since the directory call needs it first.
  Status outcome = directory::gpo_id_check(guid);
  if (outcome)
    outcome = co_await change_in_directory(state, *change, audit_action::kGpoLink, target,
                                           directory::link_gpo, guid, ou_dn);
  co_return co_await finish_change(state, *change, audit_action::kGpoLink, std::move(target),
                                   std::move(outcome), gpo_links_path(ctx.id(), guid));
}

asio::awaitable<Response> gpo_unlink(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& guid = ctx.param("guid");
  const std::string& ou_dn = ctx.form.text("ou_dn");
  std::string target = unlink_target(guid, ou_dn);
  // Same guard as in gpo_link: a refused guid goes straight to finish_change.
  Status outcome = directory::gpo_id_check(guid);
  if (outcome)
    outcome = co_await change_in_directory(state, *change, audit_action::kGpoUnlink, target,
                                           directory::unlink_gpo, guid, ou_dn);
  co_return co_await finish_change(state, *change, audit_action::kGpoUnlink, std::move(target),
                                   std::move(outcome), gpo_links_path(ctx.id(), guid));
}

}  // namespace dorvane::pages
