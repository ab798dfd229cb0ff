#pragma once
// Settings read from the process environment.
#include <cstddef>
#include <optional>

namespace dorvane {

// A positive decimal number from the environment variable `name`; none when it is unset,
// empty, zero, or anything but digits.
std::optional<std::size_t> env_count(const char* name);

}  // namespace dorvane
