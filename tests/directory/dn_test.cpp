/*
 * Pins the string-level DN and filter helpers with tables of input and expected output. Two ways
 * of reading a DN are kept apart. The plain splitters cut at each comma, escaped or not, and give
 * an empty text where nothing fits. dn_compare_parts reads escapes and folds case, and answers
 * nullopt for a DN it cannot read. Its part lists are what dn_parts_at_or_below then compares.
 */
#include "directory/dn.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dorvane::directory {
namespace {

// Both members are std::string, not char pointers, so that a row can hold a NUL byte, as the
// five-byte "nul\0x" does.
struct TextCase {
  std::string input;
  std::string expected;
};

// U+00A0 no-break space, U+2003 em space, U+3000 ideographic space, U+0085 next line.
const std::string kNbsp = "\xC2\xA0", kEmSp = "\xE2\x80\x83", kIdeoSp = "\xE3\x80\x80", kNel = "\xC2\x85";

// The result is a backslash and two hex digits per special byte, and UTF-8 bytes pass through.
// Input is not checked for existing escapes: "\2a" becomes "\5c2a", so a value must be escaped
// exactly once.
TEST(EscapeFilterValue, EscapesTheFiveSpecialsOnly) {
  const TextCase cases[] = {
      {"", ""},
      {"a*b", "a\\2ab"},
      {"*)(", "\\2a\\29\\28"},
      {"*)(uid=*", "\\2a\\29\\28uid=\\2a"},
      {"back\\slash", "back\\5cslash"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"=&|!/~<>:", "=&|!/~<>:"},
      {"Jos\xC3\xA9 \xF0\x9F\x98\x80", "Jos\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\\2a", "\\5c2a"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_filter_value(c.input), c.expected) << c.input;
  // A text made only of specials triples in length.
  std::string specials("()*\\\0", 5);
  // The expected text needs no explicit length, because "\\00" is a backslash and two zero digits,
  // not a NUL byte.
  EXPECT_EQ(escape_filter_value(specials), std::string("\\28\\29\\2a\\5c\\00"));
  EXPECT_EQ(escape_filter_value(specials).size(), 3 * specials.size());
}

// Position decides for two characters: "#" is escaped only at the start, and a space only at the
// start or the end, so "mid  dle" stays as it is while both spaces of "  " are escaped. A NUL
// becomes the hex pair \00; the other specials just get a backslash in front.
TEST(EscapeRdnValue, FollowsRfc4514AndSambasParser) {
  const TextCase cases[] = {
      {"", ""},
      {"John Smith", "John Smith"},
      {"Smith, John", "Smith\\, John"},
      {"a+b;c<d>e\"f\\g", "a\\+b\\;c\\<d\\>e\\\"f\\\\g"},
      {"a=b", "a\\=b"},
      {"#1 fan", "\\#1 fan"},
      {"fan #1", "fan #1"},
      {" lead", "\\ lead"},
      {"trail ", "trail\\ "},
      {" ", "\\ "},
      {"  ", "\\ \\ "},
      {"mid  dle", "mid  dle"},
      {std::string("a\0b", 3), "a\\00b"},
      {"Zo\xC3\xAB", "Zo\xC3\xAB"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_rdn_value(c.input), c.expected) << c.input;
}

// The part is trimmed before the prefix is tested, but the value after the prefix is not: "dc= Cd"
// gives " Cd". Mixed-case "Dc=" and "dC=", the longer "DCX=" and a bare "DC" are passed over.
TEST(DcValues, TakesTrimmedPartsBeginningExactlyDcEqualsInEitherCase) {
  const std::string dn = "CN=x, DC=Ab ,Dc=No,dC=No,dc= Cd," + kNbsp + "DC=Ef" + kEmSp + ",DCX=No,DC";
  std::vector<std::string_view> expected = {"Ab", " Cd", "Ef"};
  EXPECT_EQ(dc_values(dn), expected);
  // The values are views into the DN itself.
  auto values = dc_values(dn);
  // Fatal on purpose, since values[0] below must not be read from an empty vector.
  ASSERT_FALSE(values.empty());
  // The pointer must fall inside dn's own buffer, which shows that nothing was copied. Callers
  // therefore have to keep the DN alive as long as the views.
  EXPECT_GE(values[0].data(), dn.data());
  EXPECT_LT(values[0].data(), dn.data() + dn.size());
}

// An empty DC value still takes its place, so "DC=Ab,DC=" ends in a dot, while an empty part
// between two commas has no prefix and vanishes.
TEST(DnToDomain, JoinsDcValuesWithDots) {
  const TextCase cases[] = {
      {"CN=Users, DC=Ab,DC=Cd", "Ab.Cd"},
      {"DC=Ab,Dc=Cd,dc=Ef", "Ab.Ef"},
      {"DC=dorvane,DC=test", "dorvane.test"},
      {"CN=Administrator", ""},
      {"", ""},
      {"DC=Ab,DC=", "Ab."},
      {"DC=Ab,,DC=Cd", "Ab.Cd"},
      // Every comma splits, escaped or not.
      {"OU=a\\,DC=b,DC=c", "b.c"},
      {"OU=x,DC=a\\,b,DC=c", "a\\.c"},
      {kIdeoSp + "DC=Ab" + kNel + "," + "\tdc=cd\n", "Ab.cd"},
  };
  for (const auto& c : cases) EXPECT_EQ(dn_to_domain(c.input), c.expected) << c.input;
}

// The last part comes first, so the root of the tree leads. N separators give N + 1 parts: ""
// yields one empty part and "," yields two.
TEST(SplitTrimLower, ReversesTrimsAndLowerCasesKeepingEmptyParts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_trim_lower("OU=Sales, OU=Europe,DC=Ab"), (V{"dc=ab", "ou=europe", "ou=sales"}));
  EXPECT_EQ(split_trim_lower("a,,b"), (V{"b", "", "a"}));
  EXPECT_EQ(split_trim_lower(""), (V{""}));
  EXPECT_EQ(split_trim_lower(","), (V{"", ""}));
  EXPECT_EQ(split_trim_lower(kNbsp + "CN=\xC3\x84RGER" + kEmSp), (V{"cn=\xC3\xa4rger"}));
  // Full lower-casing: a capital sigma ending a word becomes the final sigma.
  EXPECT_EQ(split_trim_lower("CN=\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), (V{"cn=\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}));
  // The separator defaults to a comma; with ';' the text splits into "A", "B" and "c" before
  // trimming and reversing.
  EXPECT_EQ(split_trim_lower("A;B ; c", ';'), (V{"c", "b", "a"}));
}

TEST(NormalizeDn, JoinsTheReversedLowerCasedParts) {
  const TextCase cases[] = {
      {"OU=Sales, OU=Europe,DC=Ab,DC=Cd", "dc=cd,dc=ab,ou=europe,ou=sales"},
      {"a,,b", "b,,a"},
      {"", ""},
      {" CN=X ", "cn=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_dn(c.input), c.expected) << c.input;
  // A container's key is a prefix of its children's keys.
  std::string parent = normalize_dn("OU=Europe,DC=Ab,DC=Cd");
  // The child's key is "dc=cd,dc=ab,ou=europe,ou=sales": the parent's key with ",ou=sales" added
  // at its end. This holds because the parts are reversed.
  std::string child = normalize_dn("OU=Sales,OU=Europe,DC=Ab,DC=Cd");
  EXPECT_EQ(child.compare(0, parent.size(), parent), 0);
}

// Only the first comma-separated part is searched, so "nothing,CN=x" gives "". A missing equals
// sign and an empty value cannot be told apart in the result.
TEST(FirstRdnValue, IsTheTrimmedTextAfterTheFirstEqualsSign) {
  const TextCase cases[] = {
      {"CN=Domain Admins,CN=Users,DC=Ab", "Domain Admins"},
      {"CN=a=b,DC=Ab", "a=b"},
      {"CN = spaced  ,DC=Ab", "spaced"},
      {"CN=" + kNbsp + "x" + kEmSp + ",DC=Ab", "x"},
      {"no equals sign", ""},
      {"nothing,CN=x", ""},
      {"", ""},
      {"=value", "value"},
      {"CN=", ""},
      {"CN=single", "single"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_rdn_value(c.input), c.expected) << c.input;
}

TEST(DnPartValues, TheFirstRdnValueOfEachCommaSeparatedPart) {
  EXPECT_EQ(dn_part_values("CN=NTDS Settings,CN=DC1,CN=Servers,CN=Site1,CN=Sites,CN=Configuration,DC=ad,DC=lan"),
            (std::vector<std::string>{"NTDS Settings", "DC1", "Servers", "Site1", "Sites", "Configuration", "ad", "lan"}));
  // The piece "b" has no equals sign but still yields an empty entry, so positions in the result
  // match positions in the DN.
  EXPECT_EQ(dn_part_values("CN=a\\,b,DC=x"), (std::vector<std::string>{"a\\", "", "x"}));  // commas split as they stand
}

// A DN without a comma and one ending at its first comma both give "", so an empty result means
// there is no parent text.
TEST(ParentDn, EverythingAfterTheFirstCommaAsItStands) {
  const TextCase cases[] = {
      {"CN=NTDS Settings,CN=DC1,CN=Servers,CN=Site1,CN=Sites,CN=Configuration,DC=ad,DC=lan",
       "CN=DC1,CN=Servers,CN=Site1,CN=Sites,CN=Configuration,DC=ad,DC=lan"},
      {"CN=Users,DC=Ab", "DC=Ab"},
      {"CN=x, DC=Ab ", " DC=Ab "},  // not trimmed
      {"CN=a\\,b,DC=x", "b,DC=x"},   // the first comma, escaped or not
      {"CN=trailing,", ""},
      {",DC=Ab", "DC=Ab"},
      {"DC=Ab", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_dn(c.input), c.expected) << c.input;
}

TEST(DefaultConfigDn, TheConfigurationContainerBelowTheBase) {
  EXPECT_EQ(default_config_dn("DC=ad,DC=lan"), "CN=Configuration,DC=ad,DC=lan");
}

// Each depth is the DN's part count less the base's, less one for the object itself, and not below
// 0. Four parts under a two-part base give 4 - 2 - 1 = 1. An empty base counts as one part, so
// "a,b,c,d" gives 2.
TEST(OuDepth, CountsPartsBelowTheBase) {
  struct Case {
    std::string dn, base;
    size_t depth;
  };
  const Case cases[] = {
      {"OU=Sales,OU=Europe,DC=Ab,DC=Cd", "DC=Ab,DC=Cd", 1},
      {"OU=Europe,DC=Ab,DC=Cd", "DC=Ab,DC=Cd", 0},
      {"DC=Ab,DC=Cd", "DC=Ab,DC=Cd", 0},
      {"DC=Cd", "DC=Ab,DC=Cd", 0},
      {"", "", 0},
      {"a,b,c,d", "", 2},
      {"OU=a\\,b,OU=c,DC=Ab", "DC=Ab", 2},  // an escaped comma counts too
      {"ou=x,ou=y,ou=z,dc=ab,dc=cd", "DC=AB,DC=CD", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(ou_depth(c.dn, c.base), c.depth) << c.dn << " / " << c.base;
}

TEST(DnCompareParts, ReadsEachRdnAsTheDirectoryComparesIt) {
  struct Case {
    std::string dn;
    // nullopt means the DN could not be read. An empty DN also gives nullopt rather than an empty
    // list, which dn_parts_at_or_below would accept as an ancestor of anything.
    std::optional<std::vector<std::string>> parts;
  };
  using Parts = std::vector<std::string>;
  // Parts keep the DN's order, unlike split_trim_lower. Spaces at the ends go even when escaped,
  // and inner runs of whitespace shrink to one space. The "Stra" literal is split before its "e"
  // because a hex escape would otherwise swallow that letter as another digit.
  const std::vector<Case> cases = {
      {"OU=Sales,DC=corp,DC=lan", Parts{"ou=sales", "dc=corp", "dc=lan"}},
      {" ou = Sales ,  DC=Corp ", Parts{"ou=sales", "dc=corp"}},
      {"OU=Sales\\, East,DC=lan", Parts{"ou=sales, east", "dc=lan"}},
      {"OU=Sales\\2C East,DC=lan", Parts{"ou=sales, east", "dc=lan"}},
      {"CN=Conf\\69guration", Parts{"cn=configuration"}},
      {"CN=\\20Con  fig\tx\\ ", Parts{"cn=con fig x"}},
      {"CN=\\#1 a\\+b\\=c\\;d\\<e\\>f\\\"g\\\\h", Parts{"cn=#1 a+b=c;d<e>f\"g\\h"}},
      {"OU=a=b", Parts{"ou=a=b"}},
      {"OU=\xC3\x84rger", Parts{"ou=\xC3\xA4rger"}},  // upper- and lower-case meet
      {"OU=Stra\xC3\x9F" "e", Parts{"ou=strasse"}},     // the full mappings
      {"OU=Conf\xC4\xB1g", Parts{"ou=config"}},         // dotless i upper-cases to I
      {"OU=\\C3\\84", Parts{"ou=\xC3\xA4"}},          // escaped UTF-8 bytes
      {"", std::nullopt},
      {"OU=x,", std::nullopt},
      {",OU=x", std::nullopt},
      {"OU", std::nullopt},
      {"OU=", std::nullopt},
      {"OU= ,DC=lan", std::nullopt},
      {"OU=a+CN=b", std::nullopt},
      {"OU=#04024869", std::nullopt},
      {"2.5.4.11=x", std::nullopt},
      {"OID.2.5.4.11=x", std::nullopt},
      {"-ou=x", std::nullopt},
      {"OU=x;DC=lan", std::nullopt},
      {"<GUID=0f6c1a2e11114abc8def444455556666>", std::nullopt},
      {"<GUID=0f6c1a2e11114abc8def444455556666>;OU=x,DC=lan", std::nullopt},
      {"OU=\"x\"", std::nullopt},
      {"OU=a>b", std::nullopt},
      {"OU=a\\q", std::nullopt},
      {"OU=a\\4", std::nullopt},
      {"OU=a\\4g", std::nullopt},
      {"OU=a\\", std::nullopt},
      {"OU=a\\00b", std::nullopt},
      {std::string("OU=a\0b", 6), std::nullopt},
      {"OU=\xFF", std::nullopt},
      {"OU=\\FF", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dn_compare_parts(c.dn), c.parts) << c.dn;
}

// Whole parts are compared from the end, so a DN is at or below itself, a DN shorter than the
// ancestor is not, and one differing part is enough to refuse.
TEST(DnPartsAtOrBelow, TheAncestorsPartsEndTheDn) {
  using Parts = std::vector<std::string>;
  const Parts base{"dc=corp", "dc=lan"};
  EXPECT_TRUE(dn_parts_at_or_below(base, base));
  EXPECT_TRUE(dn_parts_at_or_below(Parts{"ou=a", "dc=corp", "dc=lan"}, base));
  EXPECT_FALSE(dn_parts_at_or_below(Parts{"dc=lan"}, base));
  EXPECT_FALSE(dn_parts_at_or_below(Parts{"ou=a", "dc=other", "dc=lan"}, base));
  EXPECT_TRUE(dn_parts_at_or_below(Parts{"ou=a"}, Parts{}));
}

}  // namespace
}  // namespace dorvane::directory
