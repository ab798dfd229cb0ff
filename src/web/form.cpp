#include "web/form.hpp"

#include <limits>

#include "util/encoding.hpp"
#include "util/text.hpp"

namespace dorvane::web {

namespace {

// What a number field that holds something other than digits (after an optional sign) gives.
constexpr const char* kInvalidDigit = "invalid digit found in string";
const std::string kEmpty;
}

const std::string& Form::text(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? kEmpty : it->second;
}

std::optional<std::string> Form::opt_text(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool Form::has(std::string_view name) const { return values_.find(name) != values_.end(); }

int64_t Form::i64(std::string_view name) const {
  auto r = parse_signed(text(name), std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  return r ? *r : 0;
}

Result<int64_t> parse_signed(std::string_view s, int64_t min, int64_t max) {
  if (s.empty()) return fail("cannot parse integer from empty string");
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
    if (s.size() == 1) return fail(kInvalidDigit);
  }
  // Accumulate towards the sign so that the most negative value fits.
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return fail(kInvalidDigit);
    int d = c - '0';
    if (neg) {
      if (v < (min + d) / 10) return fail("number too small to fit in target type");
      v = v * 10 - d;
      if (v < min) return fail("number too small to fit in target type");
    } else {
      if (v > (max - d) / 10) return fail("number too large to fit in target type");
      v = v * 10 + d;
      if (v > max) return fail("number too large to fit in target type");
    }
  }
  return v;
}

Result<Form> parse_form(const FormSpec& spec, std::string_view encoded, bool* over_field_cap) {
  if (over_field_cap != nullptr) *over_field_cap = false;
  Form form;
  std::size_t fields = 0;
  // One field at a time, straight from the text: nothing is kept of a field the record does not
  // take, and nothing at all is read past the cap.
  for (std::size_t pos = 0; pos <= encoded.size();) {
    std::size_t amp = encoded.find('&', pos);
    if (amp == std::string_view::npos) amp = encoded.size();
    std::string_view piece = encoded.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;
    if (++fields > spec.max_fields) {
      if (over_field_cap != nullptr) *over_field_cap = true;
      return fail("more than " + std::to_string(spec.max_fields) + " fields");
    }
    std::size_t eq = piece.find('=');
    std::string k = form_decode(piece.substr(0, eq));
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Nothing that is not text goes further (to the store, the audit log or a directory).
    if (spec.map_mode) {
      const bool taken = spec.takes == nullptr || spec.takes(k);
      if (!taken && !spec.every_field_text) continue;  // a name the form does not take
      if (!is_valid_utf8(k)) return fail("invalid UTF-8 in a field name");
      std::string v = form_decode(raw_value);
      if (!is_valid_utf8(v)) return fail("invalid UTF-8 in field `" + k + "`");
      if (taken) form.set(std::move(k), std::move(v));
      continue;
    }
    const FieldSpec* f = nullptr;
    for (const auto& fs : spec.fields)
      if (fs.name == k) f = &fs;
    if (!f) continue;  // fields the record does not name are ignored
    if (form.has(k)) return fail("duplicate field `" + k + "`");
    std::string v = form_decode(raw_value);
    if (!is_valid_utf8(v)) return fail("invalid UTF-8 in field `" + k + "`");
    if (f->kind == FieldKind::UInt32) {
      // No sign but "+": a "-" is not a digit of an unsigned number, whatever follows it.
      if (!v.empty() && v[0] == '-') return fail(kInvalidDigit);
      auto n = parse_signed(v, 0, std::numeric_limits<uint32_t>::max());
      if (!n) return std::move(n).take_error();
    } else if (f->kind == FieldKind::Int64 || f->kind == FieldKind::Int32) {
      int64_t lo = f->kind == FieldKind::Int32 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int64_t>::min();
      int64_t hi = f->kind == FieldKind::Int32 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int64_t>::max();
      auto n = parse_signed(v, lo, hi);
      if (!n) return std::move(n).take_error();
    }
    form.set(std::move(k), std::move(v));
  }
  for (const auto& fs : spec.fields) {
    bool required = fs.kind == FieldKind::Text || fs.kind == FieldKind::Int64 || fs.kind == FieldKind::Int32 ||
                    fs.kind == FieldKind::UInt32;
    if (required && !form.has(fs.name)) return fail("missing field `" + fs.name + "`");
  }
  return form;
}

}  // namespace dorvane::web
