/*
 * Fixes the behaviour of the text helpers with small tables of input and expected bytes: UTF-8
 * validation, trimming, lower-casing, comparison without regard to case, and splitting. Non-ASCII
 * text is mostly written as hex escapes, so that the exact bytes are visible. Unicode-aware
 * helpers and their ASCII-only counterparts are tested on the same letters to show where they
 * differ.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace dorvane {
namespace {

// U+FFFF counts as well formed although it is a noncharacter. The refused ones are a byte that
// UTF-8 never uses, a cut-off sequence, two overlong forms of "/", the surrogate U+D800, U+110000
// just past the last code point, and a continuation byte with no lead byte.
TEST(IsValidUtf8, AcceptsWellFormedAndRejectsTheRest) {
  for (const std::string s : {"", "abc", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF"})
    EXPECT_TRUE(is_valid_utf8(s)) << s;
  for (const std::string s : {"\xFF", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80"})
    EXPECT_FALSE(is_valid_utf8(s)) << s;
}

TEST(TrimUnicode, RemovesWhiteSpacePropertyCharactersAtBothEnds) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r x \r\n", "x"},
      {"\xC2\x85x\xC2\xA0", "x"},                        // NEL, no-break space
      {"\xE1\x9A\x80x\xE2\x80\x8A", "x"},                // ogham space mark, hair space
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},                // line and paragraph separators
      {"\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},    // narrow nbsp, math space, ideographic
      {"a b", "a b"},                                    // inner blanks stay
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not White_Space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                // nor the byte-order mark
      {" \xFF ", "\xFF"},                                // invalid bytes stay, blanks around go
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
    EXPECT_EQ(trim_unicode_view(c.in), c.out) << c.in;
  }
  // The view points into the caller's own text, here two bytes in, and copies nothing, so it is
  // valid only as long as that text is.
  std::string s = "  abc ";
  EXPECT_EQ(trim_unicode_view(s).data(), s.data() + 2);
}

// Lower-casing can change the length: U+0130 takes two bytes and becomes three. The result for a
// sigma depends on its place, with \xCF\x82 at the end of a word and \xCF\x83 elsewhere.
TEST(ToLowerUnicode, UsesTheFullMapping) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"ABC def", "abc def"},
      {"\xC3\x84RGER", "\xC3\xA4rger"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},      // final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                       // sigma not final
      {"\xC4\xB0", "i\xCC\x87"},                                                      // I with dot: two code points
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                       // Deseret, above U+FFFF
      {"A\xFF" "B", "a\xFF" "b"},                                                     // invalid bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.in), c.out) << c.in;
}

TEST(LowercaseLess, ComparesLowerCasedBytesAndKeepsOrderOfEqualsInStableSort) {
  EXPECT_TRUE(lowercase_less("apple", "Banana"));
  EXPECT_FALSE(lowercase_less("Banana", "apple"));
  EXPECT_TRUE(lowercase_less("ab", "ABC"));  // a prefix first
  EXPECT_FALSE(lowercase_less("ABC", "abc"));
  EXPECT_FALSE(lowercase_less("abc", "ABC"));
  // Byte order of UTF-8, not a collation: "z" before "\u00e9".
  EXPECT_TRUE(lowercase_less("z", "\xC3\x89"));
  // The three spellings of "bob" are equal to each other under this order, so the stable sort
  // keeps them as they came: bob, BOB, Bob.
  std::vector<std::string> names = {"bob", "Alice", "BOB", "alice", "Bob"};
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return lowercase_less(a, b); });
  EXPECT_EQ(names, (std::vector<std::string>{"Alice", "alice", "bob", "BOB", "Bob"}));
}

TEST(EqualsIgnoreCase, FoldsBothSides) {
  EXPECT_TRUE(equals_ignore_case("CN=Users,DC=X", "cn=users,dc=x"));
  EXPECT_TRUE(equals_ignore_case("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(equals_ignore_case("a", "b"));
  EXPECT_EQ(ascii_lower("\xC3\x84Z"), "\xC3\x84z");
  // The ASCII comparison folds A-Z only: not other letters, nor the bytes 32 above them.
  EXPECT_TRUE(ascii_iequals("objectGUID", "OBJECTguid"));
  EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
  // These are 0x40 and 0x60, which differ only in the bit that separates "A" from "a"; ignoring
  // that bit for every byte would wrongly make them equal.
  EXPECT_FALSE(ascii_iequals("@", "`"));
  EXPECT_FALSE(ascii_iequals("ab", "abc"));
}

// The number of parts is the number of separators plus one, so an empty text gives one empty part.
// Blanks are not trimmed: " DC=y" keeps its leading one.
TEST(Split, EveryPartBetweenSeparatorsEmptyOnesKept) {
  using V = std::vector<std::string_view>;
  const std::vector<std::pair<std::string, V>> cases = {
      {"", {""}},
      {",", {"", ""}},
      {"a", {"a"}},
      {"a,,b", {"a", "", "b"}},
      {",a,", {"", "a", ""}},
      {"CN=x, DC=y", {"CN=x", " DC=y"}},
  };
  for (const auto& [text, parts] : cases) EXPECT_EQ(split(text, ','), parts) << "'" << text << "'";
  EXPECT_EQ(split("a.b,c", '.'), (V{"a", "b,c"}));
}

// Unlike split, an empty text or one made only of separators gives no parts at all. A part with a
// blank in it is not empty and stays as it is.
TEST(SplitNonEmpty, SplitsAtDotsDroppingEmptyParts) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_non_empty("", '.'), V{});
  EXPECT_EQ(split_non_empty("...", '.'), V{});
  EXPECT_EQ(split_non_empty("a", '.'), V{"a"});
  EXPECT_EQ(split_non_empty(".a..b.", '.'), (V{"a", "b"}));
  EXPECT_EQ(split_non_empty("192.168. 1", '.'), (V{"192", "168", " 1"}));
}

}  // namespace
}  // namespace dorvane
