#pragma once
// Reading pages in tests: what a page shows for a value, and the rows of its table.
#include <string>
#include <vector>

namespace dorvane::test {

// The six replacements of the template engine's escaping, written out here on their own so
// that tests check the engine rather than repeat it.
inline std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      case '/': out += "&#x2F;"; break;
      default: out += c;
    }
  }
  return out;
}

// The rows of the page's table body, each from its "<tr>" (or "<tr " and its attributes) up to
// its "</tr>"; none without one.
inline std::vector<std::string> table_rows(const std::string& page) {
  std::vector<std::string> rows;
  auto body = page.find("<tbody");  // bare, or with the rows' shared route (data-path)
  auto end = page.find("</tbody>");
  if (body == std::string::npos || end == std::string::npos) return rows;
  for (auto p = page.find("<tr", body); p != std::string::npos && p < end; p = page.find("<tr", p + 3))
    if (page[p + 3] == '>' || page[p + 3] == ' ') rows.push_back(page.substr(p, page.find("</tr>", p) - p));
  return rows;
}

}  // namespace dorvane::test
