#pragma once
// Log-in and log-out.
#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "web/form.hpp"
#include "web/http.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

// username, password: both required text.
extern const web::FormSpec LoginForm;

// The sign-in page without an error (AppState::sign_in_page).
std::string render_sign_in_page(const tmpl::TemplateSet& templates);

// GET /login: the form, or 303 to /setup while no administrator exists.
asio::awaitable<web::Response> login_page(const AppState& state, web::RequestContext& ctx);

// POST /login (LoginForm): a new session and 303 to / with its cookie, or the form again.
asio::awaitable<web::Response> login_submit(const AppState& state, web::RequestContext& ctx);

// POST /logout: ends this session and clears the cookie; always 303 to /login.
asio::awaitable<web::Response> logout(const AppState& state, web::RequestContext& ctx);

}  // namespace dorvane::pages
