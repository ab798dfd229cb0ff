#pragma once
// The rule for the names of administrator accounts, one for every form that creates one (the
// first-run set-up and the settings page): the name is what was typed without white space at
// either end, and it must be short ASCII made of letters, digits and . _ - @, so that it reads
// the same in the audit log, in the list of administrators and on the sign-in form.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dorvane::auth {

// In bytes; the rule admits ASCII only, so bytes and characters agree for any name it accepts.
inline constexpr std::size_t kMaxAdminNameLen = 64;

// The name as it is checked, stored and audited: `typed` without Unicode white space (blanks,
// tabs, line breaks and the like) at either end.
std::string admin_name_from(std::string_view typed);

// Why `name` (already taken through admin_name_from) cannot name an account, or none when it
// can. The checks run in this order: empty, too long, a character outside the set.
std::optional<std::string> admin_name_refusal(std::string_view name);

}  // namespace dorvane::auth
