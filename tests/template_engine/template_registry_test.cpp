#include "template_engine/template_registry.hpp"
#include "template_engine/markup_indentation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace dorvane {
namespace {

TEST(TemplateRegistry, EmbeddedTableIsSortedByBytesAndHoldsTheLayouts) {
  ASSERT_GE(EMBEDDED_TEMPLATE_COUNT, 3u);
  for (std::size_t i = 1; i < EMBEDDED_TEMPLATE_COUNT; ++i) {
    EXPECT_LT(EMBEDDED_TEMPLATES[i - 1].name, EMBEDDED_TEMPLATES[i].name);
  }
  for (std::string_view name : {"base.html", "base_public.html", "ldap_mgmt.html"}) {
    auto entry = template_lookup(name);
    ASSERT_TRUE(entry) << name;
    EXPECT_EQ(entry->name, name);
    EXPECT_FALSE(entry->body.empty());
  }
}

TEST(TemplateRegistry, LookupIsExact) {
  // A table with a prefix pair and a name holding a slash, sorted by bytes.
  const EmbeddedTemplate table[] = {
      {"a.html", "A"}, {"a.htmlx", "AX"}, {"b_c.html", "BC"}, {"dir/x.html", "X"}, {"\xc3\xa9.html", "E"},
  };
  const std::size_t n = std::size(table);
  struct Case {
    std::string_view path;
    const char* body;  // null: not found
  };
  const std::vector<Case> cases = {
      {"a.html", "A"},         {"a.htmlx", "AX"},       {"a.htm", nullptr},     {"a.html ", nullptr},
      {"A.html", nullptr},     {"b_c.html", "BC"},      {"dir/x.html", "X"},    {"dir\\x.html", "X"},
      {"\xc3\xa9.html", "E"},  {"", nullptr},           {"zzz", nullptr},       {"/a.html", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    auto entry = template_lookup(table, n, c.path);
    if (!c.body) {
      EXPECT_FALSE(entry);
    } else {
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->body, c.body);
    }
  }
  EXPECT_FALSE(template_lookup(table, 0, "a.html"));
}

TEST(TemplateRegistry, LoadTemplatesKeepsTableOrder) {
  auto sources = load_templates();
  ASSERT_TRUE(sources.ok()) << sources.error();
  ASSERT_EQ(sources->size(), EMBEDDED_TEMPLATE_COUNT);
  for (std::size_t i = 0; i < sources->size(); ++i) {
    EXPECT_EQ((*sources)[i].first, EMBEDDED_TEMPLATES[i].name);
    EXPECT_EQ((*sources)[i].second, drop_indentation(EMBEDDED_TEMPLATES[i].body));
  }
}

TEST(TemplateRegistry, IndentationIsDroppedOutsideVerbatimElements) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"<div>\n  <p>x</p>\n\t\t<p>y</p>\n</div>\n", "<div>\n<p>x</p>\n<p>y</p>\n</div>\n"},
      // Lines holding only blanks stay, empty: line numbers are the source's.
      {"a\n    \n\n  b", "a\n\n\nb"},
      // Blanks inside a line or at its end, and tags, are left alone.
      {"  {% if x %}  <b>  y </b>  \n", "{% if x %}  <b>  y </b>  \n"},
      // Inside the verbatim elements every line is kept, up to the line that closes them.
      {"<script>\n  var a = `\n    b`;\n  </script>\n  <p>", "<script>\n  var a = `\n    b`;\n  </script>\n<p>"},
      {"  <pre class=\"x\">\n  one\n</pre>\n  two", "<pre class=\"x\">\n  one\n</pre>\ntwo"},
      {"<textarea>\n  {{ v }}\n  </textarea><i>\n  z", "<textarea>\n  {{ v }}\n  </textarea><i>\nz"},
      {"<style>\n  .a {}\n</style>\n  b", "<style>\n  .a {}\n</style>\nb"},
      // Opened and closed on one line: the next line is markup again.
      {"<script src=\"s.js\"></script>\n  <p>", "<script src=\"s.js\"></script>\n<p>"},
      // Names that only begin like a verbatim element's are markup.
      {"<prefix>\n  a\n<scripts>\n  b", "<prefix>\na\n<scripts>\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(drop_indentation(c.in), c.out) << c.in;
}

TEST(TemplateRegistry, LoadTemplatesRefusesBrokenUtf8) {
  const EmbeddedTemplate good[] = {{"a.html", "ok \xc3\xa9"}, {"b.html", ""}};
  auto ok = load_templates(good, std::size(good));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->size(), 2u);

  for (std::string_view bad : {std::string_view("\xff"), std::string_view("a\xc3"), std::string_view("\xed\xa0\x80")}) {
    const EmbeddedTemplate table[] = {{"a.html", "fine"}, {"b.html", bad}};
    auto r = load_templates(table, std::size(table));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Template is not valid UTF-8");
  }
}

TEST(TemplateRegistry, AppVersionIgnoresItsArguments) {
  auto set = tmpl::TemplateSet::load({{"t.html", "{{ app_version() }}|{{ app_version(1, \"x\", none) }}"}});
  ASSERT_TRUE(set.ok()) << set.error();
  register_page_functions(*set);
  auto out = set->render("t.html", tmpl::Json::object());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "0.3.1|0.3.1");
}

// A long list opens a new block of rows at every kRowsPerBlock-th row after the first; the
// function fails on anything but one whole number.
TEST(TemplateRegistry, RowBlockStartOpensABlockAtEveryPositiveMultipleOfTheBlockSize) {
  ASSERT_EQ(kRowsPerBlock, 25);
  struct Case {
    const char* call;
    const char* rendered;  // nullptr: the render fails with the function's text
  };
  const Case cases[] = {
      {"row_block_start(0)", "false"},   {"row_block_start(1)", "false"},    {"row_block_start(24)", "false"},
      {"row_block_start(25)", "true"},   {"row_block_start(26)", "false"},   {"row_block_start(300)", "true"},
      {"row_block_start()", nullptr},     {"row_block_start(1, 2)", nullptr},
      {"row_block_start(\"25\")", nullptr}, {"row_block_start(25.0)", nullptr}, {"row_block_start(none)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto set = tmpl::TemplateSet::load({{"t.html", std::string("{% if ") + c.call + " %}true{% else %}false{% endif %}"}});
    ASSERT_TRUE(set.ok()) << set.error();
    register_page_functions(*set);
    auto out = set->render("t.html", tmpl::Json::object());
    if (c.rendered) {
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(*out, c.rendered);
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_NE(out.error().find("row_block_start needs one whole number"), std::string::npos) << out.error();
    }
  }
  // In a loop: a new row group before rows 26 and 51 of 60.
  auto set = tmpl::TemplateSet::load(
      {{"t.html", "<tbody>{% for r in rows %}{% if row_block_start(loop.index0) %}</tbody><tbody>{% endif %}.{% endfor %}</tbody>"}});
  ASSERT_TRUE(set.ok()) << set.error();
  register_page_functions(*set);
  tmpl::Json rows = tmpl::Json::array();
  for (int i = 0; i < 60; ++i) rows.push_back(i);
  auto out = set->render("t.html", tmpl::Json{{"rows", rows}});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "<tbody>" + std::string(25, '.') + "</tbody><tbody>" + std::string(25, '.') + "</tbody><tbody>" +
                      std::string(10, '.') + "</tbody>");
}

}  // namespace
}  // namespace dorvane
