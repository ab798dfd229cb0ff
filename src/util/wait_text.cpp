/*
 * Words the wait with fmt: only exactly 1 is singular, so 0 gives "0 seconds".
 */
#include "util/wait_text.hpp"

#include <fmt/format.h>

namespace dorvane {

std::string wait_text(std::string_view reason, long long seconds) {
  if (seconds == 1) return fmt::format("{} Try again in 1 second.", reason);
  return fmt::format("{} Try again in {} seconds.", reason, seconds);
}

}  // namespace dorvane
