#pragma once
// The values that LDAP operations take and give, shared by the client and the directory helpers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace dorvane::ldap {

enum class Scope { Base = 0, OneLevel = 1, Subtree = 2 };

using AttrValues = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Whether two attribute names are the same name. LDAP compares attribute names without
// regard to ASCII case; nothing else is folded. Allocates nothing.
bool same_attribute_name(std::string_view a, std::string_view b);

// One search result entry. Attributes whose every value is valid UTF-8 are in `attrs`
// (text values); the others in `bin_attrs` (byte values). Names are as the server sent them.
struct Entry {
  std::string dn;
  AttrValues attrs;
  AttrValues bin_attrs;

  // Looks an attribute up by name (same_attribute_name: the server need not answer in the case
  // the name was asked in); none when absent.
  const std::vector<std::string>* text(std::string_view name) const;
  const std::vector<std::string>* bytes(std::string_view name) const;
};

// The final LDAPResult of an operation.
struct LdapResult {
  int rc = 0;
  std::string matched_dn;
  std::string text;
  std::vector<std::string> referrals;
};

// A request control (RFC 4511 4.1.11): its OID, criticality and value (the value's encoding
// as the control defines it; empty for none).
struct Control {
  std::string oid;
  bool critical = false;
  std::string value;
};

struct SearchResult {
  std::vector<Entry> entries;
  std::vector<std::vector<std::string>> references;  // SearchResultReference URLs, kept apart
  LdapResult result;
};

struct Mod {
  enum class Op { Add = 0, Delete = 1, Replace = 2 };
  Op op;
  std::string attr;
  std::vector<std::string> values;  // a set: the client never sends one value twice
};

// A failed operation is an Error (util/result.hpp): the server answered with a result code other
// than 0 (result_error: the code is its result code and the text begins "LDAP operation result: "),
// or the client failed (client_error: transport, URL, filter...; code 0, the text stands alone).

// The result codes that callers tell apart from other refusals.
namespace result_code {
inline constexpr int kNoSuchAttribute = 16;
inline constexpr int kAttributeOrValueExists = 20;
inline constexpr int kNoSuchObject = 32;
}  // namespace result_code

// The name of a result code, as the LDAP protocol's resultCode enumeration calls it.
std::string_view result_code_name(int rc);

// "rc={} ({}), dn: \"{}\", text: \"{}\"".
std::string result_own_text(const LdapResult& r);

// The error for a final result code other than 0: "LDAP operation result: " + own text.
Error result_error(const LdapResult& r);

Error client_error(std::string text);

}  // namespace dorvane::ldap
