/*
 * Pins down parse_filter with tables: filter texts that must parse are compared with the exact BER
 * they give, and texts that must not parse are checked for one fixed error. Two more tests build
 * their input in code, one to probe how deep a filter may nest and one to force lengths that need
 * more than one byte. The tests share no state, and hex_lower makes the binary results readable
 * when a comparison fails.
 */
#include "ldap/filter_parser.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/encoding.hpp"

namespace dorvane::ldap {
namespace {

// A filter text with the lower-case hex of its BER. For "(cn=x)" that is a3 07, then 04 02 636e
// for the name and 04 01 78 for the value: 4 + 3 = 7 content bytes.
struct Good {
  std::string text;
  const char* hex;
};

TEST(FilterParser, GoodFiltersGiveTheirBer) {
  const Good cases[] = {
      {"(cn=x)", "a3070402636e040178"},
      {"(cn=)", "a3060402636e0400"},
      {"(mail=*)", "87046d61696c"},
      {"(x>=5)", "a506040178040135"},
      {"(y<=6)", "a606040179040136"},
      {"(sn~=x)", "a8070402736e040178"},
      {"(cn=a*)", "a4090402636e3003800161"},
      {"(cn=*x)", "a4090402636e3003820178"},
      {"(cn=*a*b*)", "a40c0402636e3006810161810162"},
      {"(cn;lang-en=z)", "a30f040a636e3b6c616e672d656e04017a"},
      {"(2.5.4.3=z)", "a30c0407322e352e342e3304017a"},
      // Escapes: \XX in either case, any byte, including the special characters and NUL.
      {"(cn=\\28a\\29)", "a3090402636e0403286129"},
      {"(cn=\\2a)", "a3070402636e04012a"},
      {"(cn=\\5C\\00)", "a3080402636e04025c00"},
      {"(cn=\\c3\\A9)", "a3080402636e0402c3a9"},
      {"(cn=\xc3\xa9)", "a3080402636e0402c3a9"},
      {"(cn=John Smith)", "a3100402636e040a4a6f686e20536d697468"},
      {"(&(objectClass=user)(|(cn=a*b*c)(!(sn~=x))))",
       "a033a313040b6f626a656374436c617373040475736572a11ca40f0402636e3009800161810162820163a209a8070402736e040178"},
      {"(|(a=1)(b=2)(c=3))", "a118a306040161040131a306040162040132a306040163040133"},
      {"(userAccountControl:1.2.840.113556.1.4.803:=8192)",
       "a9328116312e322e3834302e3131333535362e312e342e3830338212757365724163636f756e74436f6e74726f6c830438313932"},
      {"(memberOf:1.2.840.113556.1.4.1941:=CN=G,DC=x)",
       "a92e8117312e322e3834302e3131333535362e312e342e3139343182086d656d6265724f668309434e3d472c44433d78"},
      {"(o:dn:caseExactMatch:=Q)", "a919810e6361736545786163744d6174636882016f8301518401ff"},
      {"(o:DN:caseExactMatch:=Q)", "a919810e6361736545786163744d6174636882016f8301518401ff"},
      {"(:dn:2.5.13.5:=y)", "a9108108322e352e31332e358301798401ff"},
      {"(cn:=v)", "a9078202636e830176"},
      {"(cn:dn:=v)", "a90a8202636e8301768401ff"},
      {"(:caseExactMatch:=v)", "a913810e6361736545786163744d61746368830176"},
  };
  for (const auto& c : cases) {
    auto r = parse_filter(c.text);
    // A refused text is reported and skipped, since there is no value to compare; the rest of the
    // table still runs.
    if (!r.ok()) {
      ADD_FAILURE() << c.text << ": " << r.error();
      continue;
    }
    EXPECT_EQ(hex_lower(*r), c.hex) << c.text;
  }
}

TEST(FilterParser, AnythingElseIsAParseError) {
  // Held as std::string because one case has a NUL inside: its length of 8 is given, where a plain
  // literal would end at the NUL and become "(cn=a".
  const std::string cases[] = {
      "",
      "cn=x",
      "(cn=x",
      "(cn=x))",
      "((cn=x))",
      "(cn=x)(sn=y)",
      "(&)",
      "(|)",
      "(!)",
      "(!(a=1)(b=2))",
      "(&(a=1)b=2)",
      "( cn=x)",
      "(cn =x)",
      "(cn=x )x",
      "(cn=a(b)",
      "(=x)",
      "(1cn=x)",
      "(1=x)",
      "(01.2=x)",
      "(1..2=x)",
      "(cn;=x)",
      "(-cn=x)",
      "(c_n=x)",
      "(cn~x)",
      "(cn>x)",
      "(cn>=a*)",
      "(cn~=*)",
      "(cn<=*)",
      "(cn=a**b)",
      "(cn=**)",
      "(cn=\\4)",
      "(cn=\\zz)",
      "(cn=\\)",
      "(cn=\\",
      std::string("(cn=a\0b)", 8),
      "(cn=\xff)",
      "(cn=\xc3)",
      "(cn:dn=x)",
      "(:=x)",
      "(:dn:=x)",
      "(cn:1.2.3:x)",
      "(cn:1.2.3=x)",
      "(cn:=a*)",
      "(:1.2.3:=a)b",
  };
  for (const auto& c : cases) {
    auto r = parse_filter(c);
    ASSERT_FALSE(r.ok()) << c;
    EXPECT_EQ(r.error(), "filter parse error") << c;
  }
}

TEST(FilterParser, NestingIsBoundedButGenerous) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "(!";
    s += "(cn=x)";
    for (int i = 0; i < depth; ++i) s += ")";
    return s;
  };
  // Each "(!" opens one level. 100 levels must parse, while 100000 must come back as the ordinary
  // error instead of exhausting the stack; where the limit lies between them is left open.
  EXPECT_TRUE(parse_filter(nested(100)).ok());
  auto deep = parse_filter(nested(100000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "filter parse error");
}

TEST(FilterParser, LongValuesUseLongFormLengths) {
  std::string value(300, 'v');
  auto r = parse_filter("(description=" + value + ")");
  ASSERT_TRUE(r.ok());
  // [3] { "description", 300 bytes }: 13 + 304 = 317 content bytes.
  EXPECT_EQ(hex_lower(r->substr(0, 4)), "a382013d");
  // The value's header starts after the 4-byte outer header and the 13-byte name element, at
  // offset 17; 82 announces two length bytes, and 012c is 300.
  EXPECT_EQ(hex_lower(r->substr(17, 4)), "0482012c");
  EXPECT_EQ(r->size(), 4u + 317u);
}

}  // namespace
}  // namespace dorvane::ldap
