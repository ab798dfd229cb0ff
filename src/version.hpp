/*
 * Gives the version string as one compile-time constant, shared by its includers.
 */
#pragma once
#include <string_view>

namespace dorvane {

inline constexpr std::string_view kVersion = "0.3.1";

}  // namespace dorvane
