#pragma once
// The DNS zones page: the domain's AD-integrated zones, creating a forward or reverse zone and
// deleting one. Both changes answer with the zones page itself, listed again after the change.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "app_state.hpp"
#include "db/records.hpp"
#include "web/form.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

extern const web::FormSpec CreateZoneForm;

asio::awaitable<web::Response> dns_page(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> dns_zone_create(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> dns_zone_delete(const AppState& state, web::RequestContext& ctx);

// The zones page over a connection of its own, with the caller's notice and error. A given
// error wins over a failure to connect; the list is shown with a given error all the same.
asio::awaitable<web::Response> render_dns_page(const AppState& state, const Server& server,
                                               std::optional<std::string> notice, std::optional<std::string> error);

}  // namespace dorvane::pages
