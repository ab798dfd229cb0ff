/*
 * Shows the records of one DNS zone and turns two form posts into directory changes. A change
 * passes through begin_change, change_in_directory and finish_record_change, which audits the
 * outcome and then either redirects to the zone page or renders it with the error. Both the plain
 * page and a failed change are rendered by render_dns_zone_page, which reads the records only when
 * it is given no error.
 */
#include "handlers/directory_pages/dns_record_pages.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "db/audit.hpp"
#include "directory/dns_records.hpp"
#include "handlers/frame.hpp"
#include "handlers/page.hpp"
#include "util/encoding.hpp"

namespace dorvane::pages {

using web::FieldKind;
using web::RequestContext;
using web::Response;

const web::FormSpec AddRecordForm{{{"node_name", FieldKind::Text},
                                   {"record_type", FieldKind::Text},
                                   {"value", FieldKind::Text},
                                   {"ttl", FieldKind::UInt32}}};
const web::FormSpec DeleteRecordForm{{{"node_name", FieldKind::Text}, {"raw_hex", FieldKind::Text}}};

namespace {

// The zone records page for the zone as the path names it. A given error is shown instead of
// the records, and the zone is then not read at all (no connection, no search).
asio::awaitable<Response> render_dns_zone_page(const AppState& state, const Server& server, std::string zone,
                                               std::optional<std::string> error) {
  Json context = Json::object();
  context["server"] = to_json(server);
  context["zone_name"] = zone;
  // A given error is shown above an empty table, so the zone is only read without one.
  if (!error) {
    // The last use of `zone`, so it can be moved; the context must have been given the name before
    // this.
    auto nodes = co_await read_list(state, server, directory::list_records, std::move(zone));
    if (nodes)
      context["nodes"] = std::move(nodes.value());
    else
      error = nodes.error();
  }
  // Not an else of the test above: a failed read sets `error` there and has to arrive here too.
  // Either way `nodes` becomes an empty array, so the template finds the key.
  if (error) {
    context["error"] = std::move(*error);
    context["nodes"] = Json::array();
  }
  co_return render_page(state, "dns_zone.html", context);
}

// The name is encoded because it has to stay a single path segment. Id 4 and zone example.com give
// /servers/4/dns/example.com.
std::string zone_path(int64_t id, const std::string& zone) {
  return "/servers/" + std::to_string(id) + "/dns/" + encode_path_segment(zone);
}

// Success goes back to the zone page; a failure shows the page with its text.
asio::awaitable<Response> finish_record_change(const AppState& state, ChangeFrame& change, std::string_view action,
                                               std::string target, Status outcome, const std::string& zone) {
  // The text is copied out before `outcome` is moved into the audit call; afterwards only this
  // copy tells success from failure.
  std::optional<std::string> error;
  if (!outcome) error = outcome.error();
  co_await audit_change(state, change, action, std::move(target), std::move(outcome));
  if (!error) co_return Response::redirect(zone_path(change.server.id, zone));
  co_return co_await render_dns_zone_page(state, change.server, zone, std::move(error));
}

}  // namespace

asio::awaitable<Response> dns_zone_page(const AppState& state, RequestContext& ctx) {
  auto page = co_await begin_page(state, ctx.id());
  if (!page) co_return Response::redirect("/");
  co_return co_await render_dns_zone_page(state, page->server, ctx.param("zone"), std::nullopt);
}

asio::awaitable<Response> dns_add_record(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& zone = ctx.param("zone");
  directory::NewRecord record{ctx.form.text("node_name"), ctx.form.text("record_type"), ctx.form.text("value"),
                              static_cast<uint32_t>(ctx.form.i64("ttl"))};
  std::string target = fmt::format("{} {} {} ({})", zone, record.node_name, record.record_type, record.value);
  Status outcome = co_await change_in_directory(state, *change, audit_action::kDnsAddRecord, target,
                                                 directory::add_record, zone, std::move(record));
  // A failed outcome is passed on as well, not returned early, so that success and failure are
  // both audited.
  co_return co_await finish_record_change(state, *change, audit_action::kDnsAddRecord, std::move(target),
                                          std::move(outcome), zone);
}

asio::awaitable<Response> dns_delete_record(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& zone = ctx.param("zone");
  const std::string& node_name = ctx.form.text("node_name");
  // Names only the zone and the node, such as "example.com www"; `raw_hex`, which picks the value
  // within the node, goes to delete_record alone.
  std::string target = fmt::format("{} {}", zone, node_name);
  Status outcome = co_await change_in_directory(state, *change, audit_action::kDnsDeleteRecord, target,
                                                 directory::delete_record, zone, node_name, ctx.form.text("raw_hex"));
  co_return co_await finish_record_change(state, *change, audit_action::kDnsDeleteRecord, std::move(target),
                                          std::move(outcome), zone);
}

}  // namespace dorvane::pages
