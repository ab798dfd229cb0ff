#include "handlers/page.hpp"

#include "log/logger.hpp"
#include "template_engine/template_set.hpp"

namespace dorvane {

web::Response render_page(const AppState& state, std::string_view template_name, const Json& context) {
  auto body = state.templates->render(template_name, context);
  if (!body) {
    log::error("Dorvane::templates", "failed to render {}: {}", template_name, body.error());
    return web::Response::html("");
  }
  return web::Response::html(std::move(body.value()));
}

}  // namespace dorvane
