/*
 * Checks, trims, case-maps, compares and splits UTF-8 text. The Unicode functions step through
 * code points with ICU macros, which work on int32_t offsets and give a negative code point for an
 * ill-formed sequence. lowercase_less and equals_ignore_case compare the results of
 * to_lower_unicode, while the ASCII helpers look at single bytes and never call ICU. Functions
 * that return views point into the caller's bytes, which must outlive them.
 */
#include "util/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace dorvane {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  if (s.size() > static_cast<size_t>(INT32_MAX)) return false;
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

namespace {

// Decodes one code point at byte offset i; gives -1 for an ill-formed sequence.
UChar32 next_cp(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

}  // namespace

std::string trim_unicode(std::string_view s) { return std::string(trim_unicode_view(s)); }

std::string_view trim_unicode_view(std::string_view s) {
  if (s.size() > static_cast<size_t>(INT32_MAX)) return s;
  int32_t len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t j = start;
    UChar32 c = next_cp(s, j);
    // An ill-formed sequence stops the trim just as a letter does; start moves only once the whole
    // code point is known to be white space.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = j;
  }
  int32_t end = len;
  while (end > start) {
    int32_t j = end;
    UChar32 c;
    // Steps back one code point but never below start, so the front trim and this one cannot
    // overlap; text of white space alone ends with end == start, an empty view.
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), start, j, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = j;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::string to_lower_unicode(std::string_view s) {
  // Lower-case valid runs through ICU's full mapping; copy ill-formed bytes unchanged.
  std::string out;
  out.reserve(s.size());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  bool ascii = true;
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) { ascii = false; break; }
  }
  if (ascii) {
    for (char ch : s) out.push_back((ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch);
    return out;
  }
  // Holds neighbouring code points as UTF-16, since some mappings depend on context: a capital
  // sigma lower-cases differently at the end of a word.
  std::u16string run;
  auto flush = [&]() {
    if (run.empty()) return;
    UErrorCode err = U_ZERO_ERROR;
    // Lower-casing can lengthen text (U+0130 becomes two units), so 10 units get room for 34.
    // Should that be too little, n is the length needed and the second call gets exactly that.
    std::u16string lowered(run.size() * 3 + 4, u'\0');
    int32_t n = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), run.data(),
                             static_cast<int32_t>(run.size()), "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      err = U_ZERO_ERROR;
      lowered.assign(static_cast<size_t>(n), u'\0');
      n = u_strToLower(lowered.data(), n, run.data(), static_cast<int32_t>(run.size()), "", &err);
    }
    if (U_FAILURE(err)) { lowered = run; n = static_cast<int32_t>(run.size()); }
    // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair four for its two
    // units, so this always has room.
    std::string utf8(static_cast<size_t>(n) * 3 + 4, '\0');
    int32_t outlen = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &outlen, lowered.data(), n, &err);
    utf8.resize(static_cast<size_t>(outlen));
    out += utf8;
    run.clear();
  };
  while (i < len) {
    int32_t start = i;
    UChar32 c = next_cp(s, i);
    if (c < 0) {
      // The pending run goes out first, to keep the output in the input's order.
      flush();
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    if (c <= 0xFFFF) {
      run.push_back(static_cast<char16_t>(c));
    } else {
      // Code points past U+FFFF take a surrogate pair: U+10400 becomes D801 DC00.
      run.push_back(static_cast<char16_t>(U16_LEAD(c)));
      run.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  flush();
  return out;
}

bool lowercase_less(std::string_view a, std::string_view b) {
  // Lower-cases both texts anew on each call, so a sort pays for it at every comparison.
  return to_lower_unicode(a) < to_lower_unicode(b);
}

std::string to_upper_unicode(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return to_lower_unicode(a) == to_lower_unicode(b);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      // After a trailing separator start equals text.size(), for which substr gives an empty part:
      // "a," yields "a" and "".
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string_view> split_non_empty(std::string_view text, char separator) {
  std::vector<std::string_view> parts = split(text, separator);
  std::erase_if(parts, [](std::string_view part) { return part.empty(); });
  return parts;
}

}  // namespace dorvane
