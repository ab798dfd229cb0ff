#pragma once
// Changing the test DC from outside the app with ldapmodify, for what a test prepares or puts
// back itself (an OU with links already in place, a child entry below a GPO, a restored value).
#include <string>
#include <utility>

#include "support/testdc.hpp"

namespace dorvane::test {

// Applies the LDIF as the DC's Administrator over ldaps: changetype records, or with `add` also
// plain entries, which are added (ldapmodify -a). Gives ldapmodify's exit status (0 = every
// change applied) and its diagnostics.
std::pair<int, std::string> ldapmodify(const TestDc& dc, const std::string& ldif, bool add = false);

}  // namespace dorvane::test
