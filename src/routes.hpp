#pragma once
#include <memory>

#include "app_state.hpp"
#include "web/router.hpp"

namespace dorvane {

// The route table: every path the system serves, its handler, and what the router reads for it.
std::shared_ptr<const web::Router> build_router(const AppState& state);

}  // namespace dorvane
