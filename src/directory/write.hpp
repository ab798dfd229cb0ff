#pragma once
// The two halves of every directory write: building its modifications, and turning its answer
// into the outcome that the change reports and the audit log keeps.
#include <string>
#include <string_view>
#include <vector>

#include "directory/ldap.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

// A replace of the attribute's values with exactly `values`; no values removes the attribute
// (and is a no-op when it is absent, where a delete would be refused).
Mod replace_values(std::string attr, std::vector<std::string> values);

// An add, delete or replace of one value.
Mod one_value(Mod::Op op, std::string attr, std::string value);

// A replace with one value.
Mod replace_one(std::string attr, std::string value);

// A replace with the value, or with no values when it is empty: an edit that leaves a text
// empty removes it rather than writing it empty, which the directory would refuse.
Mod replace_or_clear(std::string attr, std::string value);

// The outcome of one directory write: success on result code 0; a refusal by the directory
// (however the client reports it) gets the operation's prefix (e.g. "Failed to delete user: ")
// before the result's text; a failure inside the LDAP client keeps the client's text alone.
Status write_outcome(const Result<LdapResult>& result, std::string_view prefix);

}  // namespace dorvane::directory
