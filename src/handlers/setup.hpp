#pragma once
// First-run set-up: while no administrator exists, the set-up page creates the first one.
#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "web/form.hpp"
#include "web/http.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

// username, password, confirm_password: all required text (set-up and the settings page's
// add-administrator form).
extern const web::FormSpec AccountForm;

// GET /setup: the form, or 303 to /login once an administrator exists.
asio::awaitable<web::Response> setup_page(const AppState& state, web::RequestContext& ctx);

// POST /setup (AccountForm): creates the first administrator and sends the browser to /login.
asio::awaitable<web::Response> setup_submit(const AppState& state, web::RequestContext& ctx);

}  // namespace dorvane::pages
