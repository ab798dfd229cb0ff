#pragma once
// The groups page and its change requests (create, edit the description, delete).
#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "web/form.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

extern const web::FormSpec CreateGroupForm;
extern const web::FormSpec UpdateGroupForm;

asio::awaitable<web::Response> groups_page(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> group_create(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> group_update(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> group_delete(const AppState& state, web::RequestContext& ctx);

}  // namespace dorvane::pages
