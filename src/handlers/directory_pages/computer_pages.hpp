#pragma once
// The computers page and its change requests (enable/disable, delete). The toggle posts the
// frame's ToggleForm.
#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

asio::awaitable<web::Response> computers_page(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> computer_delete(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> computer_toggle(const AppState& state, web::RequestContext& ctx);

}  // namespace dorvane::pages
