// The route table: every path the system serves, its handler, and what the router reads for
// it (path parameters by name, the query record, the form record). Public routes need no
// session; every other route sits behind the session guard.
#include "routes.hpp"

namespace dorvane {

namespace {

using web::Access;
using web::Method;
using web::RouteOptions;

// A handler as the pages write it: the shared state and the request context.
using PageFn = asio::awaitable<web::Response> (*)(const AppState&, web::RequestContext&);

struct Table {
  web::Router& router;
  const AppState& state;

  void add(Access access, Method method, std::string_view path, PageFn fn, RouteOptions options = {}) {
    // The state lives in the router's handler for the whole run, so the page may keep a
    // reference to it.
    router.add(access, method, path,
               [state = state, fn](web::RequestContext& ctx) { return fn(state, ctx); }, std::move(options));
  }
  void get(std::string_view path, PageFn fn, RouteOptions options = {}) {
    add(Access::Protected, Method::Get, path, fn, std::move(options));
  }
  void post(std::string_view path, PageFn fn, RouteOptions options = {}) {
    add(Access::Protected, Method::Post, path, fn, std::move(options));
  }
};

RouteOptions form(const web::FormSpec& spec) { return RouteOptions{spec, std::nullopt}; }

}  // namespace

std::shared_ptr<const web::Router> build_router(const AppState& state) {
  auto router = std::make_shared<web::Router>();
  Table t{*router, state};
  (void)form;

  // --- Set-up, log-in and log-out -------------------------------------------------------

  // --- Dashboard, servers, audit, settings ---------------------------------------------

  // --- Users ---------------------------------------------------------------------------

  // --- Groups and members --------------------------------------------------------------

  // --- Computers -----------------------------------------------------------------------

  return router;
}

}  // namespace dorvane
