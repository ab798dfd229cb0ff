#pragma once
// The DNS zones page: the domain's AD-integrated zones, creating a forward or reverse zone and
// deleting one. Both changes answer with the zones page itself, listed again after the change.
#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "web/form.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

extern const web::FormSpec CreateZoneForm;

asio::awaitable<web::Response> dns_page(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> dns_zone_create(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> dns_zone_delete(const AppState& state, web::RequestContext& ctx);

}  // namespace dorvane::pages
