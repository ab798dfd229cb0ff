#pragma once
// The OU page (the tree of organizational units with its dialogs) and its change requests:
// create, rename and delete an OU, and move an account into one.
#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "web/form.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

extern const web::FormSpec CreateOuForm;
extern const web::FormSpec RenameOuForm;
extern const web::FormSpec DeleteOuForm;
extern const web::FormSpec MoveObjectForm;

asio::awaitable<web::Response> ous_page(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> ou_create(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> ou_rename(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> ou_delete(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> ou_move_object(const AppState& state, web::RequestContext& ctx);

}  // namespace dorvane::pages
