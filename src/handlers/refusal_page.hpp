#pragma once
// The page of a refusal a browser can meet (a 503 or 429 of the router or the guard): the
// signed-in layout or the public one, the refusal's text as its alert, and a link back. The
// router keeps the status and `Retry-After`.
#include "app_state.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

web::RefusalPage refusal_page(const AppState& state);

}  // namespace dorvane::pages
