#pragma once
// The dashboard, the server page, the server create/edit/delete forms, and the audit page.
#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "web/form.hpp"
#include "web/http.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

// GET /audit: the newest 500 audit rows.
asio::awaitable<web::Response> audit_page(const AppState& state, web::RequestContext& ctx);

}  // namespace dorvane::pages
