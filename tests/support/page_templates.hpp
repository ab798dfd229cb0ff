#pragma once
// The base of the page-template tests: the embedded templates loaded once per suite, as the
// app loads them at start-up, and rendered with a context as a handler renders them.
#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "template_engine/markup_indentation.hpp"
#include "template_engine/template_registry.hpp"
#include "template_engine/template_set.hpp"

namespace dorvane::test {

// A name that holds every character a page must escape, and a percent sign that a path must
// encode again; how a page shows it, and how it stands in a route's path.
inline const std::string kHostile = "<b>x</b> & \"q\" 'a/b' %41";
inline const std::string kHostileShown = "&lt;b&gt;x&lt;&#x2F;b&gt; &amp; &quot;q&quot; &#x27;a&#x2F;b&#x27; %41";
inline const std::string kHostileInPath = "%3Cb%3Ex%3C%2Fb%3E%20%26%20%22q%22%20%27a%2Fb%27%20%2541";

// How often `needle` stands in `hay`, not overlapping.
inline std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

class PageTemplates : public ::testing::Test {
 protected:
  using Json = tmpl::Json;

  static void SetUpTestSuite() {
    auto sources = load_templates();
    ASSERT_TRUE(sources.ok()) << sources.error();
    auto set = tmpl::TemplateSet::load(*sources);
    ASSERT_TRUE(set.ok()) << set.error();
    register_page_functions(*set);
    templates_ = new tmpl::TemplateSet(std::move(set).value());
  }
  static void TearDownTestSuite() {
    delete templates_;
    templates_ = nullptr;
  }
  // The page, or empty (and a failed expectation) when it does not render.
  static std::string render(std::string_view name, const Json& ctx) {
    auto out = templates_->render(name, ctx);
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? *out : std::string();
  }
  static bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
  // Each part stands in the page. Parts are written as the template source has them: their
  // indentation is dropped, as it is from the loaded templates.
  static void expect_all(const std::string& out, std::initializer_list<std::string> parts) {
    for (const auto& p : parts) EXPECT_NE(out.find(drop_indentation(p)), std::string::npos) << p;
  }

  static inline tmpl::TemplateSet* templates_ = nullptr;
};

}  // namespace dorvane::test
