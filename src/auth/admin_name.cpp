#include "auth/admin_name.hpp"

#include "util/text.hpp"

namespace dorvane::auth {

namespace {

bool admin_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '@';
}

}  // namespace

std::string admin_name_from(std::string_view typed) { return trim_unicode(typed); }

std::optional<std::string> admin_name_refusal(std::string_view name) {
  if (name.empty()) return std::string("Username is required.");
  // The length comes first, so a long name of non-ASCII letters is told it is too long.
  if (name.size() > kMaxAdminNameLen) return std::string("Username must be 64 characters or fewer.");
  for (unsigned char c : name)
    if (!admin_name_char(c)) return std::string("Usernames may contain letters, digits, and . _ - @ only.");
  return std::nullopt;
}

}  // namespace dorvane::auth
