/*
 * Turns the text of a search filter into BER in a single left-to-right pass, writing each element
 * as soon as it is recognised, with no tree in between. The methods of the parser share one
 * position in the text and follow the grammar downwards: a filter is either a list or negation of
 * further filters, or a single item that ends the recursion. A failure at any depth returns false
 * all the way up and leaves elements open in the writer, so its content is used only after a
 * complete parse.
 */
#include "ldap/filter_parser.hpp"

#include <optional>
#include <vector>

#include "ldap/ber.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"

namespace dorvane::ldap {

namespace {

// Filter CHOICE tags (RFC 4511 section 4.5.1).
constexpr std::uint8_t kAnd = ber::context(0, true);
constexpr std::uint8_t kOr = ber::context(1, true);
constexpr std::uint8_t kNot = ber::context(2, true);
constexpr std::uint8_t kEquality = ber::context(3, true);
constexpr std::uint8_t kSubstrings = ber::context(4, true);
constexpr std::uint8_t kGreaterOrEqual = ber::context(5, true);
constexpr std::uint8_t kLessOrEqual = ber::context(6, true);
constexpr std::uint8_t kPresent = ber::context(7, false);
constexpr std::uint8_t kApprox = ber::context(8, true);
constexpr std::uint8_t kExtensible = ber::context(9, true);

// Nesting is bounded so that a hostile text cannot exhaust the stack; real filters stay far
// below this.
constexpr int kMaxDepth = 128;

// ASCII ranges only: the bytes of a multibyte UTF-8 character never pass as part of a name,
// whatever the locale.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_keychar(char c) { return is_alpha(c) || is_digit(c) || c == '-'; }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool parse(ber::Writer& w) {
    if (!filter(w, 0)) return false;
    // Text after the closing parenthesis is refused: "(a=b)x" stops at position 5 of 6.
    return pos_ == s_.size();
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  // The end of the text reads as '\0', which no grammar test accepts, so loops over peek() stop
  // there without a bounds check of their own.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  bool eat(char c) {
    if (at_end() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // filter = "(" filtercomp ")"
  bool filter(ber::Writer& w, int depth) {
    // The outermost filter has depth 0 and each "&", "|" or "!" around a filter adds one, so 129
    // nested filters pass and the next is refused.
    if (depth > kMaxDepth) return false;
    if (!eat('(')) return false;
    switch (peek()) {
      case '&':
        ++pos_;
        if (!filter_list(w, kAnd, depth)) return false;
        break;
      case '|':
        ++pos_;
        if (!filter_list(w, kOr, depth)) return false;
        break;
      case '!':
        ++pos_;
        // The element is opened before the inner filter is parsed, so that the inner one is
        // written inside it. Just one is taken: in "(!(a=b)(c=d))" the second meets the check for
        // ")" and fails.
        w.begin(kNot);
        if (!filter(w, depth + 1)) return false;
        w.end();
        break;
      default:
        if (!item(w)) return false;
    }
    return eat(')');
  }

  // filterlist = 1*filter
  bool filter_list(ber::Writer& w, std::uint8_t tag, int depth) {
    w.begin(tag);
    // An empty list such as "(&)" is refused here, since the loop below would accept it.
    if (peek() != '(') return false;
    while (peek() == '(') {
      if (!filter(w, depth + 1)) return false;
    }
    w.end();
    return true;
  }

  // numericoid = number 1*( "." number ), number = DIGIT / ( LDIGIT 1*DIGIT )
  bool numeric_oid() {
    int parts = 0;
    for (;;) {
      if (!is_digit(peek())) return false;
      bool leading_zero = peek() == '0';
      ++pos_;
      if (leading_zero && is_digit(peek())) return false;
      while (is_digit(peek())) ++pos_;
      ++parts;
      if (peek() != '.') break;
      ++pos_;
    }
    return parts >= 2;
  }

  // oid = descr / numericoid, descr = ALPHA *( ALPHA / DIGIT / "-" )
  std::optional<std::string_view> oid() {
    std::size_t start = pos_;
    if (is_alpha(peek())) {
      while (is_keychar(peek())) ++pos_;
    } else if (!numeric_oid()) {
      return std::nullopt;
    }
    return s_.substr(start, pos_ - start);
  }

  // attributedescription = oid *( ";" 1*keychar )
  std::optional<std::string_view> attribute_description() {
    std::size_t start = pos_;
    if (!oid()) return std::nullopt;
    while (peek() == ';') {
      ++pos_;
      if (!is_keychar(peek())) return std::nullopt;
      while (is_keychar(peek())) ++pos_;
    }
    // The options stay in the result: "cn;lang-en" comes back whole.
    return s_.substr(start, pos_ - start);
  }

  // One assertion value, up to (not including) the next unescaped "*" or ")".
  bool value(std::string& out) {
    while (!at_end()) {
      char c = s_[pos_];
      if (c == ')' || c == '*') return true;
      if (c == '(' || c == '\0') return false;
      if (c == '\\') {
        // Both digits must lie within the text before they are read.
        if (pos_ + 2 >= s_.size()) return false;
        int hi = hex_digit_value(s_[pos_ + 1]);
        int lo = hex_digit_value(s_[pos_ + 2]);
        if (hi < 0 || lo < 0) return false;
        // "\2a" gives 2 * 16 + 10 = 42, an asterisk that goes straight into the value and so never
        // splits it. "\00" likewise puts in a zero byte, which is refused when raw.
        out.push_back(static_cast<char>(hi * 16 + lo));
        pos_ += 3;
        continue;
      }
      out.push_back(c);
      ++pos_;
    }
    return false;  // the closing ")" is missing
  }

  bool item(ber::Writer& w) {
    if (peek() == ':') return extensible(w, std::nullopt);
    auto attr = attribute_description();
    if (!attr) return false;
    char c = peek();
    if (c == ':') return extensible(w, attr);
    std::uint8_t tag = kEquality;
    if (c == '~' || c == '>' || c == '<') {
      tag = c == '~' ? kApprox : (c == '>' ? kGreaterOrEqual : kLessOrEqual);
      ++pos_;
      if (!eat('=')) return false;
      std::string v;
      // value() also stops at an asterisk, so the check for ")" is what refuses wildcards in these
      // three comparisons.
      if (!value(v) || peek() != ')') return false;
      w.begin(tag);
      w.octets(*attr);
      w.octets(v);
      w.end();
      return true;
    }
    if (!eat('=')) return false;
    // Equality, presence or substrings: split the value at its unescaped asterisks.
    std::vector<std::string> parts(1);
    for (;;) {
      if (!value(parts.back())) return false;
      // There is one part more than there are asterisks: "a*b" gives "a" and "b", "a*" gives "a"
      // and an empty part.
      if (peek() != '*') break;
      ++pos_;
      parts.emplace_back();
    }
    if (parts.size() == 1) {
      w.begin(kEquality);
      w.octets(*attr);
      w.octets(parts[0]);
      w.end();
      return true;
    }
    if (parts.size() == 2 && parts[0].empty() && parts[1].empty()) {
      // A presence test is a primitive element whose content is the attribute name itself, with no
      // sequence around it.
      w.octets(*attr, kPresent);
      return true;
    }
    // An empty middle part ("**") would be an empty "any" substring, which no server accepts.
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
      if (parts[i].empty()) return false;
    }
    w.begin(kSubstrings);
    w.octets(*attr);
    w.begin(ber::kSequence);
    // Empty outer parts are left out: "a*b*" writes an initial "a" and an "any" part "b". The
    // checks above ensure that at least one substring remains.
    if (!parts.front().empty()) w.octets(parts.front(), ber::context(0, false));
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) w.octets(parts[i], ber::context(1, false));
    if (!parts.back().empty()) w.octets(parts.back(), ber::context(2, false));
    w.end();
    w.end();
    return true;
  }

  // extensible = ( attr [":dn"] [":" oid] ":=" value ) / ( [":dn"] ":" oid ":=" value )
  bool extensible(ber::Writer& w, std::optional<std::string_view> attr) {
    bool dn_attrs = false;
    std::optional<std::string_view> rule;
    // ":dn" is written in any letter case (ABNF literals are case-insensitive).
    if (pos_ + 3 < s_.size() && s_[pos_] == ':' && (s_[pos_ + 1] == 'd' || s_[pos_ + 1] == 'D') &&
        (s_[pos_ + 2] == 'n' || s_[pos_ + 2] == 'N') && s_[pos_ + 3] == ':') {
      dn_attrs = true;
      // Skips ":dn" but leaves the colon after it, which the next step needs: in "cn:dn:=x" it
      // belongs to ":=", in "cn:dn:2.4.6:=x" it introduces the rule.
      pos_ += 3;
    }
    if (!eat(':')) return false;
    if (peek() != '=') {
      rule = oid();
      if (!rule || !eat(':')) return false;
    }
    if (!eat('=')) return false;
    // A value needs an attribute or a rule to apply to. "(:dn:=x)" fails here, as its "dn" was
    // taken for the flag.
    if (!attr && !rule) return false;
    std::string v;
    if (!value(v) || peek() != ')') return false;
    w.begin(kExtensible);
    if (rule) w.octets(*rule, ber::context(1, false));
    if (attr) w.octets(*attr, ber::context(2, false));
    w.octets(v, ber::context(3, false));
    // The flag is false by default in the protocol, so it is written only when set.
    if (dn_attrs) w.boolean(true, ber::context(4, false));
    w.end();
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<std::string> parse_filter(std::string_view text) {
  // Raw characters of a value must be UTF-8 (escapes carry any other byte).
  if (!is_valid_utf8(text)) return fail("filter parse error");
  ber::Writer w;
  Parser p(text);
  if (!p.parse(w)) return fail("filter parse error");
  return w.take();
}

}  // namespace dorvane::ldap
