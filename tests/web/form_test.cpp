// Forms read into records without a socket: the cap on the number of fields (every field
// counted, known or not, empty pieces not), fields the record does not name left unkept, and a
// list form as large as the body limit allows under its own cap.
#include <gtest/gtest.h>

#include <map>
#include <string_view>

#include <fmt/format.h>

#include "web/form.hpp"
#include "web/server.hpp"

using namespace dorvane::web;

namespace {

const FormSpec kLogin{{{"username", FieldKind::Text}, {"password", FieldKind::Text}}};

std::string repeat(const std::string& piece, std::size_t n) {
  std::string s;
  s.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

struct Case {
  std::string name;
  const FormSpec* spec;
  std::string body;
  bool ok;
  bool over_cap;
  std::string error;  // when not ok; "" for any
};

TEST(FormFieldCap, EveryFieldCountsUpToTheCap) {
  const FormSpec tiny{{{"a", FieldKind::Text}}, false, 3};
  const FormSpec any = FormSpec::any();
  const std::string both = "username=u&password=p";
  const std::vector<Case> cases = {
      {"the two fields", &kLogin, both, true, false, ""},
      {"up to the cap with unknown ones", &kLogin, both + repeat("&x", kFormFieldCap - 2), true, false, ""},
      {"one past the cap", &kLogin, both + repeat("&x", kFormFieldCap - 1), false, true, "more than 256 fields"},
      {"a million empty fields", &kLogin, repeat("a&", 1'000'000), false, true, "more than 256 fields"},
      {"the same with the real ones first", &kLogin, both + "&" + repeat("a&", 1'000'000), false, true, ""},
      {"a duplicate before the cap", &kLogin, repeat("username=u&", 300), false, false, "duplicate field `username`"},
      {"empty pieces do not count", &kLogin, repeat("&", 100'000) + both + repeat("&", 100'000), true, false, ""},
      {"a cap of the record's own", &tiny, "a=1&b&c", true, false, ""},
      {"past a cap of the record's own", &tiny, "a=1&b&c&d", false, true, "more than 3 fields"},
      {"an error before the cap stays that error", &kLogin, "username=%FF&" + repeat("a&", 1000), false, false,
       "invalid UTF-8 in field `username`"},
      {"a list form takes many", &any, repeat("a=1&", 100'000), true, false, ""},
      {"a list form has a cap too", &any, repeat("a&", kListFormFieldCap + 1), false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool over = !c.over_cap;  // set either way by the reader
    auto f = parse_form(*c.spec, c.body, &over);
    EXPECT_EQ(f.ok(), c.ok);
    EXPECT_EQ(over, c.over_cap);
    if (!c.ok && !f.ok() && !c.error.empty()) EXPECT_EQ(f.error(), c.error);
  }
}

TEST(FormFieldCap, FieldsTheRecordDoesNotNameAreNotKept) {
  auto f = parse_form(kLogin, "x=%FF&username=u&y=" + std::string(1000, 'y') + "&password=p&%FF=z");
  ASSERT_TRUE(f.ok()) << f.error();
  std::vector<std::string> names;
  for (const auto& [name, value] : f->all()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"password", "username"}));

  // A list form that names what it takes skips the rest the same way, a bad name included.
  const FormSpec keys = FormSpec::list([](std::string_view name) { return name.starts_with('t'); });
  auto list = parse_form(keys, "x=%FF&t1=a&y=" + std::string(1000, 'y') + "&t0=b&%FF=z&t1=c");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list->all(), (std::map<std::string, std::string, std::less<>>{{"t0", "b"}, {"t1", "c"}}));

  // A text list form keeps the same fields, but a field it skips must be text as well.
  const FormSpec text_keys = FormSpec::text_list([](std::string_view name) { return name.starts_with('t'); });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x=caf%C3%A9&t1=a&y=" + std::string(1000, 'y') + "&t0=b&t1=c", ""},
      {"x=%E9&t1=a", "invalid UTF-8 in field `x`"},
      {"t1=a&y=%ED%A0%80", "invalid UTF-8 in field `y`"},
      {"t1=a&%FF=z", "invalid UTF-8 in a field name"},
      {"%C3=&t1=a", "invalid UTF-8 in a field name"},
  };
  for (const auto& [body, error] : cases) {
    auto f = parse_form(text_keys, body);
    EXPECT_EQ(f.ok() ? "" : f.error(), error) << body;
    if (f) EXPECT_EQ(f->all(), (std::map<std::string, std::string, std::less<>>{{"t0", "b"}, {"t1", "c"}}));
  }
}

TEST(FormFieldCap, TheLargestFixFormABodyCanHoldIsUnderTheListCap) {
  // The fix form as the health page posts it: the kind, the stage, then one "t<n>" field per
  // target holding its 16-hex-digit key, as many as the body limit allows.
  std::string body = "kind=disable_stale_computers&stage=preview";
  std::size_t targets = 0;
  for (;; ++targets) {
    std::string field = fmt::format("&t{}={:016x}", targets, 0x0123456789abcdefULL + targets);
    if (body.size() + field.size() > kBodyLimit) break;
    body += field;
  }
  EXPECT_LT(targets + 2, kListFormFieldCap);
  bool over = true;
  auto f = parse_form(FormSpec::any(), body, &over);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_FALSE(over);
  EXPECT_EQ(f->all().size(), targets + 2);
  EXPECT_EQ(f->text("t0"), "0123456789abcdef");
}

}  // namespace
