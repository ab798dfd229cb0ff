#pragma once
// The sentence that tells a client how long to wait: "Try again in 5 seconds.", and for one
// second "Try again in 1 second.".
#include <string>
#include <string_view>

namespace dorvane {

// `reason` (a whole sentence), a space, then the wait in whole seconds.
std::string wait_text(std::string_view reason, long long seconds);

}  // namespace dorvane
