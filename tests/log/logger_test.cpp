// The logger's escaping of what clients send: no character of a message may end its line early,
// drive the terminal or reach the console raw, and a quoted name cannot leave its quotes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/logger.hpp"

namespace dorvane::log {
namespace {

struct Case {
  std::string in, out;
};

TEST(LogEscape, ControlCharactersAreWrittenOut) {
  const std::vector<Case> cases = {
      {"plain text, with ' and \\ kept", "plain text, with ' and \\ kept"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      // C1 controls: U+0080, U+0085 (next line), U+009B (terminal command), U+009F.
      {"a\xC2\x80" "b\xC2\x85" "c\xC2\x9B" "d\xC2\x9F", "a\\u0080b\\u0085c\\u009bd\\u009f"},
      // The line and paragraph separators.
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", "x\\u2028y\\u2029z"},
      // Letters past ASCII, the no-break space and the characters beside the separators stay.
      {"\xC3\xA9t\xC3\xA9 \xC2\xA0 \xE2\x80\xA7\xE2\x80\xAA \xF0\x9F\x99\x82 \xE2\x80\xA6",
       "\xC3\xA9t\xC3\xA9 \xC2\xA0 \xE2\x80\xA7\xE2\x80\xAA \xF0\x9F\x99\x82 \xE2\x80\xA6"},
      // Bytes that are not well-formed UTF-8: a lone C1 byte, a cut-off sequence, an overlong
      // form, a surrogate, a value past U+10FFFF.
      {"a\x85" "b\x9B" "c", "a\\x85b\\x9bc"},
      {"cut \xE2\x80", "cut \\xe2\\x80"},
      {"\xC0\x8A", "\\xc0\\x8a"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(escape_control_characters(c.in), c.out);
  }
}

TEST(LogEscape, AQuotedNameIsEscapedAndCut) {
  const std::string sixty_four(64, 'n');
  std::string accented_65;
  for (int i = 0; i < 65; ++i) accented_65 += "\xC3\xA9";  // é, two bytes each
  std::string accented_64 = accented_65.substr(0, 128);
  const std::vector<Case> cases = {
      {"admin", "admin"},
      {"", ""},
      {"x' from 10.9.9.9", "x\\' from 10.9.9.9"},
      {"back\\slash", "back\\\\slash"},
      {"\\'", "\\\\\\'"},
      {"a\nb\xC2\x85" "c\xE2\x80\xA8", "a\\nb\\u0085c\\u2028"},
      {sixty_four, sixty_four},
      {sixty_four + "x", sixty_four + "\xE2\x80\xA6"},
      // Characters, not bytes, are counted.
      {accented_64, accented_64},
      {accented_65, accented_64 + "\xE2\x80\xA6"},
      // An escape is never cut in two: the cut comes before the escaping.
      {std::string(63, 'q') + "''", std::string(63, 'q') + "\\'\xE2\x80\xA6"},
      {std::string(63, 'q') + "\n\n", std::string(63, 'q') + "\\n\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(escape_quoted(c.in, 64), c.out);
  }
  // However long the name, the quoted text stays short.
  EXPECT_LE(escape_quoted(std::string(1 << 20, '\x01'), 64).size(), 64u * 4 + 3);
}

}  // namespace
}  // namespace dorvane::log
