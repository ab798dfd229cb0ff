#include "template_engine/markup_indentation.hpp"

#include <array>
#include <cstddef>

namespace dorvane {

namespace {

// Elements whose text is not markup or whose spaces show.
constexpr std::array<std::string_view, 4> kVerbatim{"script", "style", "pre", "textarea"};

// True when `rest` (what follows a "<" or "</") starts with the element name `name`, whole.
bool names(std::string_view rest, std::string_view name) {
  if (rest.substr(0, name.size()) != name) return false;
  if (rest.size() == name.size()) return true;
  char c = rest[name.size()];
  return c == '>' || c == ' ' || c == '\t' || c == '/' || c == '\r';
}

// Follows the line's opening and closing tags of verbatim elements: `open` is the element the
// line starts inside (empty for none), the result the one it ends inside.
std::string_view verbatim_after(std::string_view line, std::string_view open) {
  std::size_t p = 0;
  for (;;) {
    std::size_t lt = line.find('<', p);
    if (lt == std::string_view::npos) return open;
    p = lt + 1;
    if (!open.empty()) {
      if (lt + 1 < line.size() && line[lt + 1] == '/' && names(line.substr(lt + 2), open)) open = {};
      continue;
    }
    for (std::string_view name : kVerbatim) {
      if (names(line.substr(lt + 1), name)) {
        open = name;
        break;
      }
    }
  }
}

}  // namespace

std::string drop_indentation(std::string_view markup) {
  std::string out;
  out.reserve(markup.size());
  std::string_view open;  // the verbatim element the current line starts inside
  while (!markup.empty()) {
    std::size_t nl = markup.find('\n');
    std::string_view line = markup.substr(0, nl);
    markup = nl == std::string_view::npos ? std::string_view() : markup.substr(nl + 1);
    std::string_view kept = line;
    if (open.empty()) {
      std::size_t text = kept.find_first_not_of(" \t");
      kept = text == std::string_view::npos ? std::string_view() : kept.substr(text);
    }
    open = verbatim_after(line, open);
    out += kept;
    if (nl != std::string_view::npos) out += '\n';
  }
  return out;
}

}  // namespace dorvane
