#pragma once
// The wall clock as the system stores it.
#include <cstdint>

namespace dorvane {

// Now in whole Unix seconds; 0 when the clock reads before 1970.
int64_t unix_now();

}  // namespace dorvane
