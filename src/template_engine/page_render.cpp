#include "template_engine/page_render.hpp"

#include "log/logger.hpp"

namespace dorvane {

std::string render_page_body(const tmpl::TemplateSet& templates, std::string_view name, const tmpl::Json& context) {
  auto page = templates.render(name, context);
  if (!page) {
    log::error("Dorvane::templates", "Template {} failed to render: {}", name, page.error());
    return {};
  }
  return std::move(page).value();
}

}  // namespace dorvane
