/*
 * Reads a positive count from an environment variable, treating unusable text like an unset one.
 */
#include "util/environment.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace dorvane {

std::optional<std::size_t> env_count(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view text(v);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Overflow sets `ec`; trailing characters leave `end` short of the text's end.
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

}  // namespace dorvane
