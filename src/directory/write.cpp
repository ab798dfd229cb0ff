/*
 * Builds the attribute changes that go into an LDAP modify, and turns a write's result into a
 * Status.
 */
#include "directory/write.hpp"

namespace dorvane::directory {

Mod replace_values(std::string attr, std::vector<std::string> values) {
  return Mod{Mod::Op::Replace, std::move(attr), std::move(values)};
}

Mod one_value(Mod::Op op, std::string attr, std::string value) {
  Mod mod{op, std::move(attr), {}};
  mod.values.push_back(std::move(value));
  return mod;
}

Mod replace_one(std::string attr, std::string value) {
  return one_value(Mod::Op::Replace, std::move(attr), std::move(value));
}

Mod replace_or_clear(std::string attr, std::string value) {
  std::vector<std::string> values;
  // A Replace without values removes the attribute, and succeeds even when it is absent.
  if (!value.empty()) values.push_back(std::move(value));
  return replace_values(std::move(attr), std::move(values));
}

Status write_outcome(const Result<LdapResult>& result, std::string_view prefix) {
  if (!result.ok()) {
    // Error code 0 passes its text on without the prefix; other failures, and a nonzero rc in an
    // answer, get it.
    if (result.error_code() != 0) return fail(std::string(prefix) + result.error());
    return fail(result.error());
  }
  if (result->rc != 0) return fail(std::string(prefix) + ldap::result_error(result.value()).text);
  return {};
}

}  // namespace dorvane::directory
