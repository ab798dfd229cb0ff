#pragma once
// Changing the test DC from outside the app with ldapmodify, for what a test prepares or puts
// back itself (an OU with links already in place, a child entry below a GPO, a restored value).
#include <string>

#include "support/testdc.hpp"

namespace dorvane::test {

// Applies the LDIF (changetype records) as the DC's Administrator over ldaps; gives
// ldapmodify's exit status (0 = every change applied) and its diagnostics.
std::pair<int, std::string> ldapmodify(const TestDc& dc, const std::string& ldif);

}  // namespace dorvane::test
