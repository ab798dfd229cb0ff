/*
 * Reads the system clock as whole Unix seconds, with negative readings clamped to zero.
 */
#include "util/clock.hpp"

#include <chrono>

namespace dorvane {

int64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

}  // namespace dorvane
