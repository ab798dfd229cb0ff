/*
 * Offers the form specs and coroutine handlers through which a server's user accounts are listed
 * and changed.
 */
#pragma once
// The users page and its change requests. The toggle posts the frame's ToggleForm.
#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "web/form.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

extern const web::FormSpec CreateUserForm;
extern const web::FormSpec UpdateUserForm;
// Of these specs, this is the one with a flag: force_change is handed to the reset along with the
// password.
extern const web::FormSpec ResetPasswordForm;

// These are coroutines holding references, so state and ctx must stay alive until the awaited
// response is there.
asio::awaitable<web::Response> users_page(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> user_create(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> user_update(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> user_reset_password(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> user_delete(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> user_toggle(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> user_unlock(const AppState& state, web::RequestContext& ctx);

}  // namespace dorvane::pages
