#pragma once
// The one way a handler turns a page context into the body of its 200 answer.
#include <string>
#include <string_view>

#include "template_engine/template_set.hpp"

namespace dorvane {

// Renders the named page with the context. When the render fails the page is sent empty (the
// answer stays 200), and the failure is logged once at ERROR with the template name and the
// reason, so that a broken page never goes unnoticed.
std::string render_page_body(const tmpl::TemplateSet& templates, std::string_view name, const tmpl::Json& context);

// Logs a page's failed render at ERROR (target "Dorvane::templates"): the template name and
// the reason. Every render path, whole or streamed, reports its failure through this.
void log_render_failure(std::string_view name, std::string_view reason);

}  // namespace dorvane
