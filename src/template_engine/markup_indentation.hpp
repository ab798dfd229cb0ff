#pragma once
// The page templates are written indented for their readers; a browser ignores that
// indentation, and on a page of thousands of rows it is a sixth of the bytes. The app's
// templates are loaded without it.
#include <string>
#include <string_view>

namespace dorvane {

// The markup with the spaces and tabs at the start of each line removed, every line break
// kept (a line with nothing else becomes empty, so line numbers stay those of the source).
// The lines inside <script>, <style>, <pre> and <textarea> elements are kept as they are.
std::string drop_indentation(std::string_view markup);

}  // namespace dorvane
