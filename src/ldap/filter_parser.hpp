#pragma once
// The LDAP string form of a search filter (RFC 4515) turned into its BER encoding, the
// Filter element of a SearchRequest (RFC 4511 section 4.5.1.7).
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace dorvane::ldap {

// Parses one parenthesised filter; the whole text must be that filter. Any text that is not
// one, however it fails, gives the single error "filter parse error".
Result<std::string> parse_filter(std::string_view text);

}  // namespace dorvane::ldap
