#pragma once
// Where a form post comes from. A browser says it in `Sec-Fetch-Site` (modern ones) or in
// `Origin`; a post that another site made the browser send is refused, since the session
// cookie (SameSite=Strict) still goes with posts from other ports of the same host.
#include "web/http.hpp"

namespace dorvane::web {

inline constexpr std::string_view kCrossSiteRefused = "Cross-site requests are not allowed";

// True when the request came from another site or origin: `Sec-Fetch-Site` is "cross-site"
// or "same-site"; or, without that header, `Origin` is present and differs from the
// request's own origin, the one its `Host` names. The scheme is not compared, so that a
// TLS-terminating proxy passing `Host` still works (an https Origin for an http request); a
// default port (80, 443) written out counts as absent. Requests with neither header (scripts,
// curl) are not cross-site.
bool is_cross_site(const Request& request);

}  // namespace dorvane::web
