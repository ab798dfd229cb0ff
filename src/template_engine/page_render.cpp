/*
 * Turns a render result into a plain string: the page on success, or an empty string after
 * log_render_failure has recorded the template name and reason.
 */
#include "template_engine/page_render.hpp"

#include "log/logger.hpp"

namespace dorvane {

void log_render_failure(std::string_view name, std::string_view reason) {
  log::error("Dorvane::templates", "Template {} failed to render: {}", name, reason);
}

std::string render_page_body(const tmpl::TemplateSet& templates, std::string_view name, const tmpl::Json& context) {
  auto page = templates.render(name, context);
  if (!page) {
    log_render_failure(name, page.error());
    return {};
  }
  return std::move(page).value();
}

}  // namespace dorvane
