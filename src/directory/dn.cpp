/*
 * Reads and writes DNs as plain text, in two separate ways. Most helpers split at every comma,
 * escaped or not, and trim what they find, so they never fail but may cut a value that holds an
 * escaped comma. dn_compare_parts instead parses escapes and refuses whatever it cannot read
 * plainly; its result is what dn_parts_at_or_below expects on both sides. The two escape functions
 * go the other way and turn raw text into filter or RDN text.
 */
#include "directory/dn.hpp"

#include <algorithm>

#include "util/encoding.hpp"
#include "util/text.hpp"

namespace dorvane::directory {

namespace {

// Starts at one because n commas separate n + 1 parts; the empty text therefore counts as one
// part.
size_t count_parts(std::string_view text) {
  size_t n = 1;
  for (char c : text)
    if (c == ',') ++n;
  return n;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An attribute type given by name (RFC 4512 descr): a letter, then letters, digits and hyphens.
bool is_keyword(std::string_view type) {
  if (type.empty() || !is_ascii_letter(type.front())) return false;
  for (char c : type)
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  return true;
}

// Strips blanks only. A tab stays in the type, and is_keyword then refuses it.
std::string_view trim_ascii_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The characters RFC 4514 lets a backslash stand before as themselves.
bool is_escapable(char c) {
  switch (c) {
    case ' ': case '"': case '#': case '+': case ',': case ';': case '<': case '=': case '>': case '\\':
      return true;
    default:
      return false;
  }
}

// The compared form of an unescaped value: inner runs of white space made one blank, trimmed,
// upper- then lower-cased. None for NUL, invalid UTF-8 or nothing left.
std::optional<std::string> fold_dn_value(std::string_view raw) {
  // Tested after the escapes are undone, because "\00" or "\FF" can bring in bytes that the DN's
  // text did not show.
  if (raw.find('\0') != std::string_view::npos || !is_valid_utf8(raw)) return std::nullopt;
  std::string spaced;
  spaced.reserve(raw.size());
  for (char c : raw) {
    if (is_ascii_space(c)) {
      // Each white-space character turns into a blank unless one was just written, so "a", tab,
      // blank, "b" becomes "a b".
      if (spaced.empty() || spaced.back() != ' ') spaced.push_back(' ');
    } else {
      spaced.push_back(c);
    }
  }
  // Both mappings are needed: "ß" goes to "SS" and then "ss", which lower-casing alone would leave
  // different from "ss".
  std::string folded = to_lower_unicode(to_upper_unicode(trim_unicode_view(spaced)));
  if (folded.empty()) return std::nullopt;
  return folded;
}

}  // namespace

std::optional<std::vector<std::string>> dn_compare_parts(std::string_view dn) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  const std::size_t n = dn.size();
  while (true) {
    // The type, up to the "=" (spaces around it allowed).
    const std::size_t eq = dn.find_first_of("=,", i);
    // Searching for either character finds a comma that comes before any "=", so the second RDN of
    // "CN=a,b" is refused instead of borrowing a later "=".
    if (eq == std::string_view::npos || dn[eq] != '=') return std::nullopt;
    const std::string_view type = trim_ascii_spaces(dn.substr(i, eq - i));
    if (!is_keyword(type)) return std::nullopt;
    i = eq + 1;
    while (i < n && dn[i] == ' ') ++i;
    if (i < n && dn[i] == '#') return std::nullopt;
    // The value, up to the first comma that is not escaped.
    std::string raw;
    while (i < n && dn[i] != ',') {
      const char c = dn[i];
      if (c == '\\') {
        if (i + 1 >= n) return std::nullopt;
        const int high = hex_digit_value(dn[i + 1]);
        if (high >= 0) {
          // A hex digit after the backslash must have a second one: "\2C" gives 2 * 16 + 12 = 44,
          // the comma. The bound check turns a pair cut off by the end of the text into a refusal.
          const int low = i + 2 < n ? hex_digit_value(dn[i + 2]) : -1;
          if (low < 0) return std::nullopt;
          raw.push_back(static_cast<char>(high * 16 + low));
          i += 3;
        } else if (is_escapable(dn[i + 1])) {
          raw.push_back(dn[i + 1]);
          i += 2;
        } else {
          return std::nullopt;
        }
        continue;
      }
      if (c == '"' || c == '+' || c == ';' || c == '<' || c == '>' || c == '\0') return std::nullopt;
      raw.push_back(c);
      ++i;
    }
    auto value = fold_dn_value(raw);
    if (!value) return std::nullopt;
    parts.push_back(ascii_lower(type) + "=" + *value);
    // Only the end of the text finishes the list. After "DC=a," the loop runs once more, finds no
    // "=" and returns none.
    if (i == n) return parts;
    ++i;  // the comma; an RDN must follow it
  }
}

bool dn_parts_at_or_below(const std::vector<std::string>& parts, const std::vector<std::string>& ancestor) {
  // Also keeps std::equal from reading past the shorter list, since it is given no end for
  // `parts`.
  if (parts.size() < ancestor.size()) return false;
  // Compares from the last part backwards: {ou=a, dc=b, dc=c} lies below {dc=b, dc=c}. An empty
  // ancestor matches any list.
  return std::equal(ancestor.rbegin(), ancestor.rend(), parts.rbegin());
}

std::string escape_filter_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\0' || c == '(' || c == ')' || c == '*' || c == '\\') {
      auto u = static_cast<unsigned char>(c);
      out.push_back('\\');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escape_rdn_value(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\0':
        out += "\\00";
        // Skips the push below, which would add the raw NUL after its escape.
        continue;
      case '"': case '+': case ',': case ';': case '<': case '>': case '\\': case '=':
        out.push_back('\\');
        break;
      case '#':
        if (i == 0) out.push_back('\\');
        break;
      case ' ':
        // One test for both ends, so a value that is a single blank gets one backslash, not two.
        if (i == 0 || i + 1 == value.size()) out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

std::vector<std::string_view> dc_values(std::string_view dn) {
  std::vector<std::string_view> out;
  for (std::string_view part : split(dn, ',')) {
    std::string_view t = trim_unicode_view(part);
    // The prefix is compared byte for byte, so "Dc=" and "DC =" are passed over.
    if (t.size() >= 3 && (t.substr(0, 3) == "DC=" || t.substr(0, 3) == "dc=")) out.push_back(t.substr(3));
  }
  return out;
}

std::string dn_to_domain(std::string_view dn) {
  std::string out;
  bool first = true;
  for (std::string_view v : dc_values(dn)) {
    if (!first) out.push_back('.');
    out.append(v);
    first = false;
  }
  return out;
}

std::vector<std::string> split_trim_lower(std::string_view text, char separator) {
  auto parts = split(text, separator);
  std::vector<std::string> out;
  out.reserve(parts.size());
  // Walks backwards, so "OU=A,DC=b" gives "dc=b" and then "ou=a".
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out.push_back(to_lower_unicode(trim_unicode_view(*it)));
  return out;
}

std::string normalize_dn(std::string_view dn) {
  std::string out;
  bool first = true;
  for (const auto& part : split_trim_lower(dn, ',')) {
    if (!first) out.push_back(',');
    out += part;
    first = false;
  }
  return out;
}

std::string first_rdn_value(std::string_view dn) {
  // Without a comma find gives npos, and substr then takes the whole text.
  std::string_view part = dn.substr(0, dn.find(','));
  size_t eq = part.find('=');
  if (eq == std::string_view::npos) return {};
  return std::string(trim_unicode_view(part.substr(eq + 1)));
}

std::string parent_dn(std::string_view dn) {
  const size_t comma = dn.find(',');
  return comma == std::string_view::npos ? std::string() : std::string(dn.substr(comma + 1));
}

std::vector<std::string> dn_part_values(std::string_view dn) {
  std::vector<std::string> values;
  // A part without "=" still adds an empty value, so positions match those of the DN's parts.
  for (std::string_view part : split(dn, ',')) values.push_back(first_rdn_value(part));
  return values;
}

std::string default_config_dn(std::string_view base_dn) {
  std::string dn("CN=Configuration,");
  dn.append(base_dn);
  return dn;
}

size_t ou_depth(std::string_view dn, std::string_view base_dn) {
  size_t parts = count_parts(dn), base = count_parts(base_dn);
  // Compared before subtracting because size_t would wrap. "OU=a,OU=b,DC=x,DC=y" under "DC=x,DC=y"
  // gives 4 - 2 - 1 = 1.
  return parts > base + 1 ? parts - base - 1 : 0;
}

}  // namespace dorvane::directory
