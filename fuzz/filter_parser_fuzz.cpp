// Feeds arbitrary text to the filter parser. What it accepts must be one well-formed BER
// element, and printing that element back as a filter (every value byte escaped) must parse
// to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ldap/ber.hpp"
#include "ldap/filter_parser.hpp"

using namespace dorvane::ldap;

namespace {

// Every byte is escaped, so a '*', a parenthesis or a NUL in a value cannot be read as filter
// syntax: 0x2a becomes \2a. The bytes are taken unsigned because a negative char would index
// before the table.
std::string escaped(std::string_view v) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : v) {
    out += '\\';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string_view need(dorvane::Result<std::string_view> r) {
  if (!r.ok()) std::abort();
  return *r;
}

// The filter text of one Filter element; aborts on anything the parser should never emit.
std::string print(ber::Reader& r, int depth) {
  // The top element is depth 0, so a filter nested more than 1000 levels below it aborts here
  // instead of exhausting the stack.
  if (depth > 1000) std::abort();
  auto t = r.next();
  if (!t.ok()) std::abort();
  // This reader covers just the element's own content, while r now stands at the next sibling; the
  // loop over an and/or set relies on that.
  ber::Reader in(t->content);
  std::string out = "(";
  switch (t->tag) {
    case 0xA0:
    case 0xA1:
      out += t->tag == 0xA0 ? '&' : '|';
      if (in.empty()) std::abort();
      while (!in.empty()) out += print(in, depth + 1);
      break;
    case 0xA2:
      out += '!';
      out += print(in, depth + 1);
      if (!in.empty()) std::abort();
      break;
    case 0xA3:
    case 0xA5:
    case 0xA6:
    case 0xA8: {
      out += need(in.octets());
      // The tag picks the operator, with 0xA8 as the last case: cn and "a" under 0xA5 print as
      // (cn>=\61).
      out += t->tag == 0xA3 ? "=" : t->tag == 0xA5 ? ">=" : t->tag == 0xA6 ? "<=" : "~=";
      out += escaped(need(in.octets()));
      if (!in.empty()) std::abort();
      break;
    }
    case 0x87:
      // The content is the attribute name itself, with no elements inside, so it is copied
      // directly and the inner reader stays unused.
      out += t->content;
      out += "=*";
      break;
    case 0xA4: {
      out += need(in.octets());
      out += '=';
      auto subs = in.enter(ber::kSequence);
      if (!subs.ok() || subs->empty()) std::abort();
      // Each piece writes the star after it, and the first piece also writes a leading star unless
      // it is an initial one (0x80). Initial a, any b, final c give \61*\62*\63; a lone any b
      // gives *\62*. A final piece writes no star after itself, and any piece following it aborts.
      bool first = true;
      bool ended = false;
      while (!subs->empty()) {
        auto s = subs->next();
        if (!s.ok() || ended) std::abort();
        if (s->tag == 0x80 && first) {
          out += escaped(s->content);
          out += '*';
        } else if (s->tag == 0x81) {
          if (first) out += '*';
          out += escaped(s->content);
          out += '*';
        } else if (s->tag == 0x82) {
          if (first) out += '*';
          out += escaped(s->content);
          ended = true;
        } else {
          std::abort();
        }
        first = false;
      }
      if (!in.empty()) std::abort();
      break;
    }
    case 0xA9: {
      std::string rule, type;
      bool has_rule = false, has_type = false, dn = false;
      if (in.peek_tag() == 0x81) {
        rule = need(in.octets(0x81));
        has_rule = true;
      }
      if (in.peek_tag() == 0x82) {
        type = need(in.octets(0x82));
        has_type = true;
      }
      std::string value(need(in.octets(0x83)));
      if (in.peek_tag() == 0x84) {
        auto b = in.boolean(0x84);
        // An explicit false aborts too, as the printed text could not tell it from an absent flag.
        if (!b.ok() || !*b) std::abort();
        dn = true;
      }
      if (!in.empty() || (!has_rule && !has_type)) std::abort();
      out += type;
      if (dn) out += ":dn";
      if (has_rule) out += ":" + rule;
      out += ":=" + escaped(value);
      break;
    }
    default:
      std::abort();
  }
  return out + ")";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_filter(text);
  if (!parsed.ok()) {
    if (parsed.error() != "filter parse error") std::abort();
    return 0;
  }
  auto n = ber::element_size(*parsed, parsed->size());
  // The size must be known and cover the whole output, which rules out a cut-off element and
  // trailing bytes.
  if (!n.ok() || !n->has_value() || **n != parsed->size()) std::abort();
  ber::Reader r(*parsed);
  std::string printed = print(r, 0);
  if (!r.empty()) std::abort();
  // The encodings are compared, not the texts, which usually differ: (cn=a) is printed as
  // (cn=\61).
  auto again = parse_filter(printed);
  if (!again.ok() || *again != *parsed) std::abort();
  return 0;
}
