#pragma once
// URL-encoded forms and query strings read into records: the fields a record names, with
// their kinds; unknown fields are skipped unread. A map mode takes every field (last one wins),
// or every field whose name passes the form's test.
// A text of more fields than the record's cap is refused once the cap is passed, so that a
// body of a million empty fields costs no more than one of a few hundred.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace dorvane::web {

enum class FieldKind {
  Text,          // required text
  OptionalText,  // text, may be absent
  Flag,          // optional; present with any value means true
  Int64,         // required signed 64-bit decimal, optional sign
  Int32,         // required signed 32-bit decimal, optional sign
  UInt32,        // required unsigned 32-bit decimal, optional "+"
};

struct FieldSpec {
  std::string name;
  FieldKind kind;
};

// The most fields a record's text may hold, every field counted (those it does not name too).
// Records name a few fields each; a few hundred is far above what any of their pages posts.
inline constexpr std::size_t kFormFieldCap = 256;
// A map-mode form carries a list: the health fix form posts one field per selected target,
// "t<n>=<16 hex digits>", 20 bytes or more each, so that a body at the 2 MiB limit holds fewer
// than 105,000 of them. The cap is above that: for such a form the body limit binds first.
inline constexpr std::size_t kListFormFieldCap = 128 * 1024;

struct FormSpec {
  std::vector<FieldSpec> fields;
  bool map_mode = false;  // accept any names; a repeated name keeps its last value
  std::size_t max_fields = kFormFieldCap;
  // In map mode, the names the form takes (every name when none is given); the others are
  // skipped like the fields a record does not name.
  bool (*takes)(std::string_view name) = nullptr;
  // In map mode, a name the form does not take is still decoded, name and value, and must be
  // valid UTF-8 like the fields it keeps: a body holding anything but text is refused whole.
  bool every_field_text = false;

  static FormSpec list(bool (*takes)(std::string_view name)) { return FormSpec{{}, true, kListFormFieldCap, takes}; }
  // A list form that refuses a body with any field that is not text, kept or not.
  static FormSpec text_list(bool (*takes)(std::string_view name)) {
    FormSpec spec = list(takes);
    spec.every_field_text = true;
    return spec;
  }
  static FormSpec any() { return list(nullptr); }
};

class Form {
 public:
  // The value of a text field; empty when an optional field is absent.
  const std::string& text(std::string_view name) const;
  std::optional<std::string> opt_text(std::string_view name) const;
  bool flag(std::string_view name) const { return has(name); }
  bool has(std::string_view name) const;
  int64_t i64(std::string_view name) const;
  const std::map<std::string, std::string, std::less<>>& all() const { return values_; }

  void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// Reads a URL-encoded text into the record; the error is the reason ("missing field `x`",
// "duplicate field `x`", "invalid digit found in string", "invalid UTF-8 in field `x`", ...).
// A value the record takes must decode to valid UTF-8; a field the record does not name is
// neither decoded nor kept (a text list form decodes and checks it, and does not keep it). Past `spec.max_fields` fields reading stops with "more than N
// fields", and `over_field_cap` (when given) is set.
Result<Form> parse_form(const FormSpec& spec, std::string_view encoded, bool* over_field_cap = nullptr);

// Signed decimal with an optional "+" or "-", within the given bounds; error text as above.
Result<int64_t> parse_signed(std::string_view s, int64_t min, int64_t max);

}  // namespace dorvane::web
