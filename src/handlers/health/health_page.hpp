#pragma once
// The health report page: runs every check against the server's domain and shows the result.
#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

asio::awaitable<web::Response> health_page(const AppState& state, web::RequestContext& ctx);

}  // namespace dorvane::pages
