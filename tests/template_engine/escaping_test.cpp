// Every value that reaches a page goes through one escaping step; these tests try to get
// markup past it from each place a value can come from.
#include <gtest/gtest.h>

#include "template_engine/template_set.hpp"
#include "template_engine/template_values.hpp"

namespace dorvane::tmpl {
namespace {

const std::string kHostile = "<script>alert(\"x&y\")</script>'/";
const std::string kHostileEscaped = "&lt;script&gt;alert(&quot;x&amp;y&quot;)&lt;&#x2F;script&gt;&#x27;&#x2F;";

std::string render(const std::string& source, const Json& context) {
  auto set = TemplateSet::load({{"t.html", source}});
  EXPECT_TRUE(set.ok()) << set.error();
  if (!set) return {};
  set->add_function("echo", [](const std::vector<Json>& args) -> Result<Json> { return args.at(0); });
  auto out = set->render("t.html", context);
  EXPECT_TRUE(out.ok()) << out.error();
  return out.ok() ? *out : std::string();
}

TEST(Escaping, TheSixCharacters) {
  std::string out;
  append_escaped(out, "a&b<c>d\"e'f/g");
  EXPECT_EQ(out, "a&amp;b&lt;c&gt;d&quot;e&#x27;f&#x2F;g");
  out.clear();
  append_escaped(out, "plain ünïcödé text");
  EXPECT_EQ(out, "plain ünïcödé text");
}

TEST(Escaping, ValuesInTextAndAttributePositions) {
  const Json ctx = {{"v", kHostile}, {"server", {{"name", kHostile}}}, {"rows", {kHostile}}};
  EXPECT_EQ(render("<p>{{ v }}</p>", ctx), "<p>" + kHostileEscaped + "</p>");
  EXPECT_EQ(render("<input value=\"{{ v }}\" title='{{ server.name }}'>", ctx),
            "<input value=\"" + kHostileEscaped + "\" title='" + kHostileEscaped + "'>");
  EXPECT_EQ(render("{% for r in rows %}<td data-x={{ r }}>{% endfor %}", ctx), "<td data-x=" + kHostileEscaped + ">");
}

TEST(Escaping, EveryKindOfExpressionIsEscaped) {
  const Json ctx = {{"v", kHostile}, {"m", {{"k", kHostile}}}, {"xs", {"<b>"}}};
  EXPECT_EQ(render("{{ m[\"k\"] }}", ctx), kHostileEscaped);
  EXPECT_EQ(render("{{ echo(v) }}", ctx), kHostileEscaped);           // a function's result
  EXPECT_EQ(render("{{ \"<i>'&'</i>\" }}", ctx), "&lt;i&gt;&#x27;&amp;&#x27;&lt;&#x2F;i&gt;");  // a literal
  EXPECT_EQ(render("{{ xs }}", ctx), "[&quot;&lt;b&gt;&quot;]");    // a printed list
  EXPECT_EQ(render("{{ v == v }}", ctx), "true");
}

TEST(Escaping, UrlencodeStrictOutputIsEscapedToo) {
  const Json ctx = {{"name", "a&b <c>\"'/"}};
  // The encoded form holds only letters, digits and %, so escaping leaves it as it is: the
  // link carries exactly the bytes that the router decodes back into the name.
  EXPECT_EQ(render("<a href=\"/servers/1/users/{{ name|urlencode_strict }}/edit\">{{ name }}</a>", ctx),
            "<a href=\"/servers/1/users/a%26b%20%3Cc%3E%22%27%2F/edit\">a&amp;b &lt;c&gt;&quot;&#x27;&#x2F;</a>");
}

TEST(Escaping, ChildBlocksAreEscapedLikeAnyOtherOutput) {
  auto set = TemplateSet::load({{"child", "{% extends \"base\" %}{% block title %}{{ name }} - Dorvane{% endblock %}"},
                                {"base", "<title>{% block title %}Dorvane{% endblock %}</title>"}});
  ASSERT_TRUE(set.ok()) << set.error();
  auto out = set->render("child", {{"name", "<b>dc1</b>"}});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "<title>&lt;b&gt;dc1&lt;&#x2F;b&gt; - Dorvane</title>");
}

TEST(Escaping, TemplateTextItselfIsNotEscaped) {
  EXPECT_EQ(render("<script>if (a < b && c > d) { x = '/'; }</script>", Json::object()),
            "<script>if (a < b && c > d) { x = '/'; }</script>");
}

TEST(Escaping, BrokenUtf8InAValueDoesNotBreakTheRender) {
  const Json ctx = {{"v", std::string("a\xff<b")}, {"xs", {std::string("\xc3")}}};
  EXPECT_EQ(render("{{ v }}", ctx), std::string("a\xff&lt;b"));
  EXPECT_EQ(render("{{ v|length }}", ctx), "4");
  EXPECT_FALSE(render("{{ xs }}", ctx).empty());
}

}  // namespace
}  // namespace dorvane::tmpl
