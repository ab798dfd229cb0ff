#include "handlers/servers.hpp"

#include "db/audit.hpp"
#include "db/records.hpp"
#include "handlers/page.hpp"

namespace dorvane::pages {

using web::Response;

asio::awaitable<Response> audit_page(const AppState& state, web::RequestContext&) {
  auto entries = co_await db::recent_audit(*state.pool, db::AUDIT_PAGE_LIMIT);
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(audit_entry_context(e));
  Json context = Json::object();
  context["entries"] = std::move(list);
  co_return render_page(state, "audit.html", context);
}

}  // namespace dorvane::pages
