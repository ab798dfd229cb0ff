#pragma once
// The links page of one group policy object (the containers linking it, and the targets it may
// be linked to) and its change requests: link it to a container, remove its link from one.
#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "web/form.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

extern const web::FormSpec GpoLinkForm;

asio::awaitable<web::Response> gpo_links_page(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> gpo_link(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> gpo_unlink(const AppState& state, web::RequestContext& ctx);

}  // namespace dorvane::pages
