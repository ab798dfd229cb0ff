#pragma once
// A group's members page and its change requests (add an account, remove a member).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "web/form.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

extern const web::FormSpec AddMemberForm;

// "/servers/{id}/groups/{name}/members" with the name percent-encoded as one path segment, so
// that the browser comes back to the same group whatever its name holds.
std::string members_path(int64_t id, std::string_view group_name);

asio::awaitable<web::Response> group_members_page(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> group_add_member(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> group_remove_member(const AppState& state, web::RequestContext& ctx);

}  // namespace dorvane::pages
