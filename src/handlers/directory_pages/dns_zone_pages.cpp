/*
 * Lists a server's DNS zones and creates or deletes one. Both changes answer with the zones page
 * itself, not a redirect, so that their notice or error can be shown with a newly read list. Each
 * turns the result of change_in_directory into a notice or an error, passes the outcome to
 * audit_change and then calls render_dns_page, which connects again for the list. A reverse zone
 * whose network cannot be parsed skips the directory but is still audited.
 */
#include "handlers/directory_pages/dns_zone_pages.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "db/audit.hpp"
#include "directory/dn.hpp"
#include "directory/dns_zones.hpp"
#include "handlers/frame.hpp"
#include "handlers/page.hpp"
#include "util/text.hpp"

namespace dorvane::pages {

using web::FieldKind;
using web::RequestContext;
using web::Response;

const web::FormSpec CreateZoneForm{{{"zone", FieldKind::Text}, {"reverse", FieldKind::Flag}}};

namespace {

// `nodes` is the count that delete_zone returned. The zone name fills two places: what was
// removed, and what is still being answered for.
std::string deleted_notice(const std::string& zone, std::size_t nodes) {
  // Two sentences with a wide gap between them in the text; the page shows one blank.
  return fmt::format("Zone {} and its {} node(s) removed from the directory.{}The DNS server keeps answering for {} "
                     "until samba is restarted on each DC.",
                     zone, nodes, std::string(18, ' '), zone);
}

// The zones page over a connection of its own, with the caller's notice and error. A given
// error wins over a failure to connect; the list is shown with a given error all the same.
asio::awaitable<Response> render_dns_page(const AppState& state, const Server& server, std::optional<std::string> notice,
                                          std::optional<std::string> error) {
  Json context = Json::object();
  context["server"] = to_json(server);
  if (notice) context["notice"] = std::move(*notice);
  auto conn = co_await connect_server(state, server);
  if (!conn) {
    context["error"] = error ? std::move(*error) : conn.error();
    context["zones"] = Json::array();
  } else {
    auto rows = co_await directory::list_zones(*conn);
    Json zones = rows_json(std::move(rows));
    if (error) context["error"] = std::move(*error);
    // Derived from the connection's base DN, so the context has a domain only when connecting
    // worked. DC=example,DC=com stands for example.com.
    context["domain"] = directory::dn_to_domain(conn->base_dn);
    context["zones"] = std::move(zones);
  }
  co_return render_page(state, "dns.html", context);
}

}  // namespace

asio::awaitable<Response> dns_page(const AppState& state, RequestContext& ctx) {
  auto page = co_await begin_page(state, ctx.id());
  if (!page) co_return Response::redirect("/");
  co_return co_await render_dns_page(state, page->server, std::nullopt, std::nullopt);
}

asio::awaitable<Response> dns_zone_create(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string typed = trim_unicode(ctx.form.text("zone"));
  std::string zone;
  // A reverse zone takes the name that reverse_zone_name derives from the typed network. A forward
  // name is only lower-cased, so Example.COM becomes example.com.
  if (ctx.form.flag("reverse")) {
    auto reverse = directory::reverse_zone_name(typed);
    if (!reverse) {
      // Refused before any connection is opened.
      std::string message = fmt::format("'{}' is not an IPv4 network. Use 192.168.10, or 192.168.10.0/24.", typed);
      // The message serves twice, for the audited status and for the page, so it may be moved only
      // at its second use.
      Status refused = fail(message);
      // There is no zone name at this point, so the audit target is the trimmed input.
      co_await audit_change(state, *change, audit_action::kDnsZoneCreate, typed, std::move(refused));
      std::optional<std::string> error = std::move(message);
      co_return co_await render_dns_page(state, change->server, std::nullopt, std::move(error));
    }
    zone = std::move(*reverse);
  } else {
    zone = to_lower_unicode(typed);
  }
  Status outcome =
      co_await change_in_directory(state, *change, audit_action::kDnsZoneCreate, zone, directory::create_zone, zone);
  // Exactly one of the two gets filled, and this must happen before `outcome` is moved into
  // audit_change.
  std::optional<std::string> notice, error;
  if (outcome)
    notice = fmt::format(
        "Zone {} created. This DC serves it immediately and the others follow within seconds, as replication "
        "catches up \xE2\x80\x94 no restart needed.",
        zone);
  else
    error = outcome.error();
  // Audited before the page is rendered, so trouble with the page's own connection comes too late
  // to keep the change out of the audit.
  co_await audit_change(state, *change, audit_action::kDnsZoneCreate, zone, std::move(outcome));
  co_return co_await render_dns_page(state, change->server, std::move(notice), std::move(error));
}

asio::awaitable<Response> dns_zone_delete(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& zone = ctx.param("zone");
  // The deletion's own connection, dropped before the audit row is written.
  Result<std::size_t> deleted =
      co_await change_in_directory(state, *change, audit_action::kDnsZoneDelete, zone, directory::delete_zone, zone);
  std::optional<std::string> notice, error;
  // audit_change takes a Status, but the deletion yields a node count. The default value stands
  // for success, and a failure's text is copied into both this and the page's error.
  Status outcome;
  if (deleted) {
    notice = deleted_notice(zone, *deleted);
  } else {
    error = deleted.error();
    outcome = fail(deleted.error());
  }
  co_await audit_change(state, *change, audit_action::kDnsZoneDelete, zone, std::move(outcome));
  co_return co_await render_dns_page(state, change->server, std::move(notice), std::move(error));
}

}  // namespace dorvane::pages
