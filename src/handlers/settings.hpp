#pragma once
// The settings page: one's own password and the list of administrators.
#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "web/form.hpp"
#include "web/http.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

// current_password, new_password, confirm_password: all required text.
extern const web::FormSpec PasswordForm;
// done: optional text (which notice to show).
extern const web::FormSpec SettingsQuery;

// GET /settings (SettingsQuery).
asio::awaitable<web::Response> settings_page(const AppState& state, web::RequestContext& ctx);
// POST /settings/password (PasswordForm).
asio::awaitable<web::Response> change_password(const AppState& state, web::RequestContext& ctx);
// POST /settings/admins/new (AccountForm).
asio::awaitable<web::Response> add_admin(const AppState& state, web::RequestContext& ctx);
// POST /settings/admins/:username/delete.
asio::awaitable<web::Response> delete_admin(const AppState& state, web::RequestContext& ctx);

}  // namespace dorvane::pages
