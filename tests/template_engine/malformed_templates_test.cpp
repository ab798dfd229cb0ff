// Templates are our own files, but the engine must still refuse any source with an error
// value rather than crash: random mixtures of template syntax either load or fail cleanly,
// and whatever loads renders or fails cleanly.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "template_engine/template_set.hpp"

namespace dorvane::tmpl {
namespace {

TEST(MalformedTemplates, RandomSyntaxNeverCrashes) {
  const std::vector<std::string> pieces = {
      "{{", "}}", "{%", "%}", "{#", "#}", "{%-", "-%}", "{{-", "-}}", " if ", " elif ", " else ", " endif ",
      " for ", " in ", " endfor ", " block ", " endblock ", " extends ", " x ", " xs ", " m ", " loop ",
      ".", "[", "]", "(", ")", ",", "|", "length", "urlencode_strict", "==", "!=", ">", " and ", " or ",
      " not ", "\"s\"", "\"x\"", "'q", "0", "12", "1.5", "true", "none", "f", "\n", " ", "text", "\\", "{", "}", "-", "%",
  };
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> len(1, 40);
  const Json ctx = Json::parse(R"({"x":"v","xs":[1,"a",{"k":2}],"m":{"k":[1]},"s":"s"})");
  int loaded = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string src;
    for (int i = len(rng); i > 0; --i) src += pieces[pick(rng)];
    auto set = TemplateSet::load({{"t.html", src}, {"x", "{% block b %}{% endblock %}"}});
    if (!set) {
      EXPECT_EQ(set.error().rfind("t.html:", 0), 0u) << src << " -> " << set.error();
      continue;
    }
    ++loaded;
    set->add_function("f", [](const std::vector<Json>& a) -> Result<Json> { return a.empty() ? Json() : a[0]; });
    auto out = set->render("t.html", ctx);
    if (!out) {
      EXPECT_EQ(out.error().rfind("t.html:", 0), 0u) << src << " -> " << out.error();
    }
  }
  EXPECT_GT(loaded, 100);  // the mix produces plenty of valid templates too
}

}  // namespace
}  // namespace dorvane::tmpl
