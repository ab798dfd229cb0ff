#pragma once
// The group policy objects page and its change requests (create, edit the name and status,
// delete). Only the LDAP entries are managed; SYSVOL is never touched.
#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "web/form.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

extern const web::FormSpec CreateGpoForm;
extern const web::FormSpec UpdateGpoForm;

asio::awaitable<web::Response> gpo_page(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> gpo_create(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> gpo_update(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> gpo_delete(const AppState& state, web::RequestContext& ctx);

}  // namespace dorvane::pages
