/*
 * Finds page templates in a name-sorted table and turns the whole table into name and body pairs
 * for the template set. Loading goes through the same lookup that serves single paths, so it also
 * exercises the table's order. The page functions registered here are called by name while a page
 * renders, and a failure they return ends that render.
 */
#include "template_engine/template_registry.hpp"

#include <algorithm>

#include "template_engine/markup_indentation.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace dorvane {

std::optional<EmbeddedTemplate> template_lookup(const EmbeddedTemplate* table, std::size_t count, std::string_view path) {
  std::string name(path);
  std::replace(name.begin(), name.end(), '\\', '/');
  // std::string_view compares as unsigned bytes, a prefix first: the table's own order.
  const EmbeddedTemplate* end = table + count;
  // Bisection gives the first entry not less than the name, which may be a later name or the end,
  // hence both tests below, the end first.
  const EmbeddedTemplate* it = std::lower_bound(
      table, end, std::string_view(name), [](const EmbeddedTemplate& e, std::string_view n) { return e.name < n; });
  if (it == end || it->name != name) return std::nullopt;
  return *it;
}

std::optional<EmbeddedTemplate> template_lookup(std::string_view path) {
  return template_lookup(EMBEDDED_TEMPLATES, EMBEDDED_TEMPLATE_COUNT, path);
}

Result<std::vector<std::pair<std::string, std::string>>> load_templates(const EmbeddedTemplate* table, std::size_t count) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Looking up each entry by its own name makes loading fail when bisection can't reach it, as
    // can happen in a table out of order.
    auto entry = template_lookup(table, count, table[i].name);
    if (!entry) return fail("Template not found: " + std::string(table[i].name));
    if (!is_valid_utf8(entry->body)) return fail("Template is not valid UTF-8");
    out.emplace_back(std::string(entry->name), drop_indentation(entry->body));
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> load_templates() {
  return load_templates(EMBEDDED_TEMPLATES, EMBEDDED_TEMPLATE_COUNT);
}

void register_page_functions(tmpl::TemplateSet& templates) {
  templates.add_function("app_version", [](const std::vector<tmpl::Json>&) -> Result<tmpl::Json> {
    return tmpl::Json(std::string(kVersion));
  });
  templates.add_function("row_block_start", [](const std::vector<tmpl::Json>& args) -> Result<tmpl::Json> {
    // In a condition, a missing name arrives here as null and so fails.
    if (args.size() != 1 || !args[0].is_number_integer()) return fail("row_block_start needs one whole number");
    const std::int64_t i = args[0].get<std::int64_t>();
    // Zero is a multiple too, so it needs the first test: 0 gives false, 25 true, 26 false.
    return tmpl::Json(i > 0 && i % kRowsPerBlock == 0);
  });
}

}  // namespace dorvane
