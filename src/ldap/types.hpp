#pragma once
// The values that LDAP operations take and give, shared by the client and the directory helpers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// A failed operation. `Result` means the server answered with a code other than 0 (the
// display text then begins "LDAP operation result: "); `Client` is a failure inside the
// client (transport, URL, filter...), whose display text stands alone.
struct LdapError {
  enum class Kind { Client, Result };
  Kind kind = Kind::Client;
  int rc = 0;  // the result code for Kind::Result
  std::string text;  // the display text

  bool is_result() const { return kind == Kind::Result; }
};

// An operation's value or its failure.
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Outcome(LdapError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const LdapError& error() const { return std::get<1>(v_); }
  LdapError take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, LdapError> v_;
};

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
LdapError result_error(const LdapResult& r);

LdapError client_error(std::string text);

}  // namespace dorvane::ldap
