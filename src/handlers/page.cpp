#include "handlers/page.hpp"

#include "template_engine/page_render.hpp"

namespace dorvane {

web::Response render_page(const AppState& state, std::string_view template_name, const Json& context) {
  return web::Response::html(render_page_body(*state.templates, template_name, context));
}

}  // namespace dorvane
