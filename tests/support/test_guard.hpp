#pragma once
// The session guard of the web tests: a request with the cookie "session=ok" is let through,
// any other is sent to the log-in page.
#include <boost/asio/awaitable.hpp>

#include <optional>

#include "web/router.hpp"

namespace dorvane::web::testing {

inline Guard cookie_guard() {
  return [](Request& r, GuardedRoute) -> boost::asio::awaitable<std::optional<Response>> {
    const std::string* c = r.header("cookie");
    if (c && *c == "session=ok") co_return std::nullopt;
    co_return Response::redirect("/login");
  };
}

}  // namespace dorvane::web::testing
