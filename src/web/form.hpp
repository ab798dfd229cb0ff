#pragma once
// URL-encoded forms and query strings read into records: the fields a record names, with
// their kinds; unknown fields are ignored. A map mode takes every field (last one wins).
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

struct FormSpec {
  std::vector<FieldSpec> fields;
  bool map_mode = false;  // accept any names; a repeated name keeps its last value

  static FormSpec any() { return FormSpec{{}, true}; }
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
// A value the record takes must decode to valid UTF-8.
Result<Form> parse_form(const FormSpec& spec, std::string_view encoded);

// Signed decimal with an optional "+" or "-", within the given bounds; error text as above.
Result<int64_t> parse_signed(std::string_view s, int64_t min, int64_t max);

}  // namespace dorvane::web
