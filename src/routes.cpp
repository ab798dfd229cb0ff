#include "routes.hpp"

namespace dorvane {

using web::Access;
using web::Method;
using web::RequestContext;
using web::Response;

std::shared_ptr<const web::Router> build_router(const AppState& state) {
  auto router = std::make_shared<web::Router>();
  (void)state;
  return router;
}

}  // namespace dorvane
