#pragma once
// Turns one template's source into its parsed tree. Parents are resolved later, once the
// whole set is parsed, so a child may name a parent that is loaded after it.
#include <memory>
#include <string>
#include <string_view>

#include "template_engine/template_ast.hpp"
#include "util/result.hpp"

namespace dorvane::tmpl {

// Errors read "name:line:column: reason".
Result<std::unique_ptr<ast::Template>> parse_template(std::string name, std::string_view source);

// How far statements and expressions may nest. Our own pages stay far below; the limit keeps a
// pathological template from exhausting the stack while it is parsed or rendered.
inline constexpr int kMaxNesting = 100;

}  // namespace dorvane::tmpl
