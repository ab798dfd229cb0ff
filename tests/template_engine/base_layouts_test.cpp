// The real templates, loaded the way start-up loads them: from the embedded table.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/page_templates.hpp"
#include "template_engine/markup_indentation.hpp"
#include "template_engine/page_render.hpp"
#include "template_engine/template_registry.hpp"
#include "template_engine/template_set.hpp"

namespace dorvane {
namespace {

using test::count_of;
using tmpl::Json;
using tmpl::TemplateSet;

// The Subresource Integrity values of the files that the layouts load from the CDN, as
// scripts/sri-hashes computes them from the npm packages bootstrap@5.3.0 and
// bootstrap-icons@1.11.0 (written here so the test needs no network).
const std::string kBootstrapCss =
    "<link rel=\"stylesheet\" href=\"https://cdn.jsdelivr.net/npm/bootstrap@5.3.0/dist/css/bootstrap.min.css\" "
    "integrity=\"sha384-9ndCyUaIbzAi2FUVXJi0CjmCapSmO7SnpJef0486qhLnuZ2cdeRhO02iuK6FUUVM\" crossorigin=\"anonymous\">";
const std::string kIconsCss =
    "<link rel=\"stylesheet\" href=\"https://cdn.jsdelivr.net/npm/bootstrap-icons@1.11.0/font/bootstrap-icons.min.css\" "
    "integrity=\"sha384-Q/b68FXi/uzI6bjcGbx7kHAobgdK2x1qOUrqdTvipaJci87t0PRovmYAIrCVE4x5\" crossorigin=\"anonymous\">";
const std::string kBootstrapJs =
    "<script src=\"https://cdn.jsdelivr.net/npm/bootstrap@5.3.0/dist/js/bootstrap.bundle.min.js\" "
    "integrity=\"sha384-geWF76RCwLtnZ8qwWowPQNguL3RmwHVBC9FhGdlKrxdiJJigb/j/68SIy3Te4Bkz\" crossorigin=\"anonymous\"></script>";

std::string body_of(std::string_view name) {
  auto entry = template_lookup(name);
  EXPECT_TRUE(entry) << name;
  return entry ? drop_indentation(entry->body) : std::string();
}

// Replaces the single occurrence of `from` in `s`.
std::string replace_once(std::string s, std::string_view from, std::string_view to) {
  EXPECT_EQ(count_of(s, from), 1u) << from;
  auto p = s.find(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

// What a layout renders to with the given blocks: its own text with its comments dropped and the
// block tags and the version call replaced, so the comparison is byte for byte.
std::string layout_with(std::string_view layout, std::string_view title, std::string_view content) {
  std::string s = body_of(layout);
  for (auto at = s.find("{#"); at != std::string::npos; at = s.find("{#", at)) s.erase(at, s.find("#}", at) + 2 - at);
  s = replace_once(s, "{% block title %}Dorvane{% endblock %}", title);
  s = replace_once(s, "{% block content %}{% endblock %}", content);
  if (layout == "base.html") s = replace_once(s, "{{ app_version() }}", "0.3.1");
  return s;
}

class BaseLayouts : public test::PageTemplates {
 protected:
  static Json ldap_context() {
    return {{"section", "Users"}, {"server", {{"id", 7}, {"name", "<b>DC&1</b>"}, {"ldap_url", "ldaps://dc1"}}}};
  }
};

TEST_F(BaseLayouts, BaseRendersWithDefaultBlocks) {
  std::string out = render("base.html", Json::object());
  EXPECT_EQ(out, layout_with("base.html", "Dorvane", ""));
  for (std::string_view part : {
           "<!DOCTYPE html>", "<html lang=\"en\">", "<meta charset=\"utf-8\">",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">", "<title>Dorvane</title>",
           "<nav class=\"navbar navbar-dark bg-dark\">",
           "<a class=\"navbar-brand\" href=\"/\"><i class=\"bi bi-hdd-network\"></i> Dorvane</a>",
           "<a class=\"btn btn-sm btn-outline-light\" href=\"/settings\"><i class=\"bi bi-gear\"></i> Settings</a>",
           "<a class=\"btn btn-sm btn-outline-light\" href=\"/audit\"><i class=\"bi bi-journal-text\"></i> Audit Log</a>",
           "<form method=\"post\" action=\"/logout\"",
           "<button type=\"submit\" class=\"btn btn-sm btn-outline-light\"><i class=\"bi bi-box-arrow-right\"></i> Logout</button>",
           ">v0.3.1</div>", "color: #6c757d", "font-size: 0.75rem", "bottom: 0.75rem", "right: 1rem", "position: fixed",
           ".card.hover-card:hover { border-color: #0d6efd; box-shadow: 0 0.5rem 1rem rgba(0,0,0,.15); }",
           ".card { transition: all 0.2s; }", "<main class=\"container mt-4"}) {
    EXPECT_NE(out.find(part), std::string::npos) << part;
  }
  // The logout form posts nothing but the button.
  auto form = out.substr(out.find("<form"), out.find("</form>") - out.find("<form"));
  EXPECT_EQ(form.find("<input"), std::string::npos);
  // The script bundle comes at the end of the body.
  EXPECT_LT(out.find(kBootstrapJs), out.find("</body>"));
  EXPECT_GT(out.find(kBootstrapJs), out.find("</main>"));
}

TEST_F(BaseLayouts, BasePublicHasNoNavigationAndNoVersion) {
  std::string out = render("base_public.html", Json::object());
  EXPECT_EQ(out, layout_with("base_public.html", "Dorvane", ""));
  EXPECT_NE(out.find("background-color: #f0f2f5"), std::string::npos);
  EXPECT_NE(out.find("<main class=\"container mt-5"), std::string::npos);
  EXPECT_NE(out.find("<title>Dorvane</title>"), std::string::npos);
  EXPECT_EQ(out.find("navbar"), std::string::npos);
  EXPECT_EQ(out.find("0.3.1"), std::string::npos);
  EXPECT_EQ(out.find("/logout"), std::string::npos);
}

TEST_F(BaseLayouts, LdapMgmtRendersByteForByte) {
  const std::string content =
      "\n<nav aria-label=\"breadcrumb\">\n"
      "  <ol class=\"breadcrumb\">\n"
      "    <li class=\"breadcrumb-item\"><a href=\"/\"><i class=\"bi bi-house-door\"></i> Dashboard</a></li>\n"
      "    <li class=\"breadcrumb-item\"><a href=\"/servers/7\">&lt;b&gt;DC&amp;1&lt;&#x2F;b&gt;</a></li>\n"
      "    <li class=\"breadcrumb-item active\" aria-current=\"page\">Users</li>\n"
      "  </ol>\n"
      "</nav>\n"
      "<h2 class=\"mb-4\">Users</h2>\n"
      "<div class=\"alert alert-info\">\n"
      "  <i class=\"bi bi-info-circle\"></i> LDAP management for <strong>&lt;b&gt;DC&amp;1&lt;&#x2F;b&gt;</strong> is coming in the next release.\n"
      "</div>\n";
  std::string out = render("ldap_mgmt.html", ldap_context());
  EXPECT_EQ(out, layout_with("base.html", "Users - &lt;b&gt;DC&amp;1&lt;&#x2F;b&gt; - Dorvane", drop_indentation(content)));
  EXPECT_EQ(out.find("<b>DC"), std::string::npos);
}

TEST_F(BaseLayouts, LdapMgmtWithoutItsKeysFailsToRender) {
  auto out = templates_->render("ldap_mgmt.html", {{"section", "Users"}});
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().find("ldap_mgmt.html:2:"), std::string::npos) << out.error();
  EXPECT_NE(out.error().find("`server` is not defined"), std::string::npos) << out.error();
  // The page helper answers with an empty body instead.
  EXPECT_EQ(render_page_body(*templates_, "ldap_mgmt.html", {{"section", "Users"}}), "");
  EXPECT_EQ(render_page_body(*templates_, "ldap_mgmt.html", ldap_context()), render("ldap_mgmt.html", ldap_context()));
}

TEST_F(BaseLayouts, LayoutsLoadTheCdnFilesWithIntegrity) {
  for (std::string_view name : {"base.html", "base_public.html"}) {
    SCOPED_TRACE(std::string(name));
    std::string body = body_of(name);
    EXPECT_EQ(count_of(body, kBootstrapCss), 1u);
    EXPECT_EQ(count_of(body, kIconsCss), 1u);
    EXPECT_EQ(count_of(body, kBootstrapJs), 1u);
    // The favicon is an inline SVG: a blue rounded square with two white bars and blue dots.
    EXPECT_NE(body.find("<link rel=\"icon\" type=\"image/svg+xml\" href=\"data:image/svg+xml,"), std::string::npos);
    for (std::string_view part : {"width='32' height='32' rx='7' fill='%230d6efd'", "rx='2' fill='%23fff'",
                                  "%3Ccircle cx='9.5' cy='11' r='1.5' fill='%230d6efd'"}) {
      EXPECT_NE(body.find(part), std::string::npos) << part;
    }
  }
  // No template loads anything else from outside without a hash: every https address is one
  // of the three files, inside its checked tag.
  for (std::size_t i = 0; i < EMBEDDED_TEMPLATE_COUNT; ++i) {
    std::string_view body = EMBEDDED_TEMPLATES[i].body;
    std::size_t tagged = count_of(body, kBootstrapCss) + count_of(body, kIconsCss) + count_of(body, kBootstrapJs);
    EXPECT_EQ(count_of(body, "https://"), tagged) << EMBEDDED_TEMPLATES[i].name;
    EXPECT_EQ(count_of(body, "<script src="), count_of(body, kBootstrapJs)) << EMBEDDED_TEMPLATES[i].name;
  }
}

TEST_F(BaseLayouts, ConcurrentRendersGiveIdenticalOutput) {
  Json ctx = ldap_context();
  const std::string expected = render("ldap_mgmt.html", ctx);
  ASSERT_FALSE(expected.empty());
  constexpr int kThreads = 16;
  constexpr int kRounds = 300;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        auto out = templates_->render("ldap_mgmt.html", ctx);
        if (!out.ok() || *out != expected) ++mismatches;
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace dorvane
