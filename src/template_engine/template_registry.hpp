#pragma once
// The page templates built into the executable, and what start-up needs to load them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "template_engine/embedded_templates.hpp"
#include "template_engine/template_set.hpp"
#include "util/result.hpp"

namespace dorvane {

// The entry of EMBEDDED_TEMPLATES of that name (backslashes in the path read as forward
// slashes), found by bisection over the byte-sorted table; none when there is no such entry.
std::optional<EmbeddedTemplate> template_lookup(std::string_view path);

// Every embedded template as (name, body) in table order, ready for TemplateSet::load, each
// body without its indentation (drop_indentation).
// Fails with "Template is not valid UTF-8" when a body is not UTF-8.
Result<std::vector<std::pair<std::string, std::string>>> load_templates();

// The same two over any table sorted by name byte for byte (lets tests use their own).
std::optional<EmbeddedTemplate> template_lookup(const EmbeddedTemplate* table, std::size_t count, std::string_view path);
Result<std::vector<std::pair<std::string, std::string>>> load_templates(const EmbeddedTemplate* table, std::size_t count);

// The rows of a long list come in blocks of this many, each a row group of its own that the
// browser leaves undrawn while it is far from the window (base.html's `row-blocks`, whose size of
// a block not yet drawn assumes this many rows).
inline constexpr std::int64_t kRowsPerBlock = 25;

// Registers the functions every page may call:
// - app_version(), which ignores its arguments and gives the program's version text;
// - row_block_start(i): whether the row of index i (from 0: a loop's `loop.index0`) opens a new
//   block of rows after the first, that is whether i is a positive multiple of kRowsPerBlock.
//   It fails on anything but one whole number.
void register_page_functions(tmpl::TemplateSet& templates);

}  // namespace dorvane
