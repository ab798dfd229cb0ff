/*
 * Puts a count before its noun, taking the singular for exactly 1.
 */
#include "health/context.hpp"

#include <fmt/format.h>

namespace dorvane::health {

std::string count_noun(uint64_t count, std::string_view singular, std::string_view plural) {
  return fmt::format("{} {}", count, count == 1 ? singular : plural);
}

}  // namespace dorvane::health
