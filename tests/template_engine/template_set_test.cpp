/*
 * Checks the template engine from the outside: template sources go into TemplateSet::load, a JSON
 * context goes into render, and the output or error text is compared with what is expected. The
 * tables of successful cases go through run_cases, which has render_first load the sources,
 * register the test functions and render the first template, in that order. Tests that render one
 * loaded set several times call load and render themselves. Mistakes in a source are expected to
 * fail in load, while missing names, wrong kinds and failing functions are expected to fail in
 * render. Rendered output in the tables is compared exactly, so spacing and escaping count.
 */
#include "template_engine/template_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dorvane::tmpl {
namespace {

using Sources = std::vector<std::pair<std::string, std::string>>;

// One row of a table for run_cases. The order of the templates matters, because render_first
// renders by the name of the front entry; the others are there to be extended.
struct RenderCase {
  const char* what;
  Sources templates;  // the first one is rendered
  Json context;
  std::string expected;
};

// Registers the functions that the templates here may call. Two of them fail in different ways:
// "broken" returns an error and "throws" lets an exception out, and RenderFailures expects render
// to turn both into an error result.
void add_test_functions(TemplateSet& set) {
  set.add_function("app_version", [](const std::vector<Json>&) -> Result<Json> { return Json("0.3.1"); });
  // Joins its arguments without a separator. A text is appended as it is, because dump() would put
  // JSON quotes around it: join("a", 1, x) with x = "z" gives a1z.
  set.add_function("join", [](const std::vector<Json>& args) -> Result<Json> {
    std::string s;
    for (const auto& a : args) s += a.is_string() ? a.get<std::string>() : a.dump();
    return Json(s);
  });
  set.add_function("broken", [](const std::vector<Json>&) -> Result<Json> { return fail("no such thing"); });
  set.add_function("throws", [](const std::vector<Json>&) -> Result<Json> { throw std::runtime_error("boom"); });
  // Shares its name with a context member in MemberAccessAndLiterals, so that a call and a plain
  // variable can be told apart there.
  set.add_function("rows", [](const std::vector<Json>&) -> Result<Json> {
    return Json::parse(R"([{"n":"a"},{"n":"b"}])");
  });
}

// Loads, registers and renders in one go, with a fresh set for each call, so no case can affect
// the next. A load error comes back through the same Result as a render error, so callers see one
// kind of failure. The list must not be empty, since front() is taken from it.
Result<std::string> render_first(const Sources& templates, const Json& context) {
  auto set = TemplateSet::load(templates);
  if (!set) return std::move(set).take_error();
  // Functions are added after loading, so load cannot know which names exist. That is why an
  // unknown function is a render failure below, while an unknown filter is a load failure.
  add_test_functions(*set);
  return set->render(templates.front().first, context);
}

// Wraps a single source as a template named t.html, the name that the expected error positions
// start with.
Sources one(std::string source) { return {{"t.html", std::move(source)}}; }

// Renders each case and compares the whole output. ASSERT_TRUE returns from this helper when a
// render fails, which skips the remaining cases of the table, because dereferencing a failed
// result would make no sense. A mere difference in output is noted by EXPECT_EQ and the loop goes
// on.
void run_cases(const std::vector<RenderCase>& cases) {
  for (const auto& c : cases) {
    // Adds the case's description to a failure message, since the line number alone is the same
    // for the whole table.
    SCOPED_TRACE(c.what);
    auto out = render_first(c.templates, c.context);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, c.expected);
  }
}

// For each block the version nearest the rendered template wins. In the first case leaf gives a =
// "la", mid's b = "mb" beats root's "B", and c falls back to root's "C", so the result is
// "<la|mb|C>"; the line breaks between mid's blocks do not appear. An overriding block still runs
// where the parent put it: inside the parent's loop over [1, 2] the child's row block sees x and
// gives "n1n2".
TEST(TemplateSet, Inheritance) {
  const std::string root = "<{% block a %}A{% endblock %}|{% block b %}B{% endblock %}|{% block c %}C{% endblock %}>";
  run_cases({
      // The leaf comes before its parents: the set resolves parents after parsing them all.
      {"three levels, each level overriding some blocks",
       {{"leaf", "{% extends \"mid\" %}{% block a %}la{% endblock %}"},
        {"mid", "{% extends \"root\" %}\n{% block a %}ma{% endblock %}\n{% block b %}mb{% endblock %}\n"},
        {"root", root}},
       Json::object(),
       "<la|mb|C>"},
      {"a block the child leaves out keeps the parent's text",
       {{"child", "{% extends \"root\" %}{% block b %}x{% endblock b %}"}, {"root", root}},
       Json::object(),
       "<A|x|C>"},
      {"the middle level rendered by itself",
       {{"mid", "{% extends \"root\" %}{% block c %}mc{% endblock %}"}, {"root", root}},
       Json::object(),
       "<A|B|mc>"},
      {"an inner block overridden alone",
       {{"child", "{% extends \"p\" %}{% block inner %}i2{% endblock %}"},
        {"p", "{% block outer %}[{% block inner %}i{% endblock %}]{% endblock %}"}},
       Json::object(),
       "[i2]"},
      {"an outer block overridden drops the parent's inner one",
       {{"child", "{% extends \"p\" %}{% block outer %}o{% endblock %}"},
        {"p", "{% block outer %}[{% block inner %}i{% endblock %}]{% endblock %}"}},
       Json::object(),
       "o"},
      {"blocks see the context and the parent's loop",
       {{"child", "{% extends \"p\" %}{% block row %}{{ name }}{{ x }}{% endblock %}"},
        {"p", "{% for x in xs %}{% block row %}-{% endblock %}{% endfor %}"}},
       {{"name", "n"}, {"xs", {1, 2}}},
       "n1n2"},
  });
}

// loop.index counts from 1 and loop.index0 from 0, and each loop has its own counter. In the
// nested case row "a" with cells [1, 2] gives "a11 a22 " (name, cell, inner counter), and then
// "/1|" shows the outer counter again after the inner loop has ended. Row "b" gives "b31 /2|". The
// loop variable likewise goes away at endfor, which uncovers a context member of the same name.
TEST(TemplateSet, Loops) {
  run_cases({
      {"both counters", one("{% for x in xs %}{{ loop.index }}:{{ loop.index0 }}={{ x }};{% endfor %}"),
       {{"xs", {"a", "b", "c"}}}, "1:0=a;2:1=b;3:2=c;"},
      {"an empty list renders nothing", one("[{% for x in xs %}{{ x }}{% endfor %}]"), {{"xs", Json::array()}}, "[]"},
      {"nested loops see outer variables; the inner loop counter does not leak",
       one("{% for r in rows %}{% for c in r.cells %}{{ r.name }}{{ c }}{{ loop.index }} {% endfor %}/{{ loop.index }}|{% endfor %}"),
       Json::parse(R"({"rows":[{"name":"a","cells":[1,2]},{"name":"b","cells":[3]}]})"),
       "a11 a22 /1|b31 /2|"},
      {"the loop variable hides a context key only inside the loop",
       one("{% for x in xs %}{{ x }}{% endfor %}{{ x }}"), {{"x", "outer"}, {"xs", {"i"}}}, "iouter"},
      {"counters used in element ids", one("{% for u in users %}<div id=\"editModal{{ loop.index }}\" name=\"t{{ loop.index0 }}\">{% endfor %}"),
       {{"users", {"a", "b"}}}, "<div id=\"editModal1\" name=\"t0\"><div id=\"editModal2\" name=\"t1\">"},
      {"a list given by a function", one("{% for r in rows() %}{{ r.n }}{% endfor %}"), Json::object(), "ab"},
  });
}

// A missing name is no error in a condition: it is false, unequal to 1, not greater than 0, and
// has length 0. Output is stricter, as RenderFailures shows. Comparing a text with a number is no
// error either; the two are simply unequal, and neither `==` nor `>` holds.
TEST(TemplateSet, Conditions) {
  // Branches are tried from the top and the first true one is taken. The text "1" fails v == 1 and
  // is caught by the second branch; the text "99" fails all three conditions, since it is not
  // converted to a number, and ends in else.
  const Sources cmp = one("{% if v == 1 %}one{% elif v == \"1\" %}text{% elif v > 10 %}big{% else %}other{% endif %}");
  run_cases({
      {"if branch", cmp, {{"v", 1}}, "one"},
      {"a text never equals a number", cmp, {{"v", "1"}}, "text"},
      {"elif with >", cmp, {{"v", 11}}, "big"},
      {"else", cmp, {{"v", 5}}, "other"},
      {"a text compared with a number is not greater, and no error", cmp, {{"v", "99"}}, "other"},
      {"numbers of different JSON kinds compare by value",
       one("{% if a == b %}eq{% endif %}{% if c > a %}gt{% endif %}{% if a > c %}no{% endif %}"),
       {{"a", 2}, {"b", 2.0}, {"c", 2.5}}, "eqgt"},
      {"texts compare byte for byte", one("{% if \"b\" > \"a\" %}1{% endif %}{% if \"a\" > \"b\" %}2{% endif %}{% if \"ab\" > \"a\" %}3{% endif %}"),
       Json::object(), "13"},
      {"!= between kinds", one("{% if 1 != \"1\" %}ne{% endif %}{% if none != false %}ne2{% endif %}{% if 0 != 0 %}no{% endif %}"),
       Json::object(), "nene2"},
      {"negative and unsigned integers", one("{% if big > neg %}y{% endif %}{% if neg > big %}n{% endif %}"),
       {{"big", std::uint64_t{18446744073709551615ULL}}, {"neg", -1}}, "y"},
      {"and / or / not", one("{% if a and not b %}1{% endif %}{% if b or a %}2{% endif %}{% if not a or b %}3{% endif %}{% if not (a and b) %}4{% endif %}"),
       {{"a", true}, {"b", false}}, "124"},
      {"not binds looser than ==", one("{% if not v == 2 %}y{% endif %}"), {{"v", 1}}, "y"},
      {"and short-circuits over a missing member", one("{% if m and m.x.y %}y{% else %}n{% endif %}"), {{"m", nullptr}}, "n"},
      {"a missing variable is false", one("{% if nope %}T{% else %}F{% endif %}"), Json::object(), "F"},
      {"a missing member of a present map is false", one("{% if server.nope %}T{% elif server.nope.deeper %}T2{% else %}F{% endif %}"),
       {{"server", {{"id", 1}}}}, "F"},
      {"a position outside the list is false", one("{% if xs[5] %}T{% else %}F{% endif %}"), {{"xs", {1}}}, "F"},
      {"missing compared", one("{% if nope == 1 %}a{% endif %}{% if nope != 1 %}b{% endif %}{% if nope > 0 %}c{% endif %}{% if not nope %}d{% endif %}"),
       Json::object(), "bd"},
      {"length of something missing is 0 in a condition", one("{% if nope|length == 0 %}empty{% endif %}"), Json::object(), "empty"},
  });
}

// Covers each JSON kind with an empty or zero value and a filled one where both exist. Only the
// value itself counts, not what it holds: the text "0", the list [0] and the map {"k": 0} are true
// even though their contents look like zero. Signed and unsigned zero are separate entries because
// they are built from different C++ integer types.
TEST(TemplateSet, TruthinessOfEveryJsonKind) {
  const Sources t = one("{% if v %}T{% else %}F{% endif %}");
  const std::vector<std::pair<Json, const char*>> cases = {
      {nullptr, "F"},          {false, "F"},         {true, "T"},
      {0, "F"},                {-3, "T"},            {std::uint64_t{0}, "F"},
      {std::uint64_t{7}, "T"}, {0.0, "F"},           {0.25, "T"},
      {"", "F"},               {"0", "T"},           {Json::array(), "F"},
      {Json::array({0}), "T"}, {Json::object(), "F"}, {Json::object({{"k", 0}}), "T"},
  };
  for (const auto& [v, expected] : cases) {
    // The cases have no description, so the value's JSON text names the one that failed.
    SCOPED_TRACE(v.dump());
    auto out = render_first(t, {{"v", v}});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, expected);
  }
}

// `in` searches for a substring in a text and for an equal element in a list. List elements are
// compared as `==` compares them: 2.0 is found in [1, 2], but the text "2" is not, which gives
// "124". The empty text is found in "hello", and a missing operand makes the test false instead of
// failing.
TEST(TemplateSet, InOperator) {
  run_cases({
      {"substring of a text", one("{% if \"ell\" in s %}y{% endif %}{% if \"z\" in s %}n{% endif %}{% if \"\" in s %}e{% endif %}"),
       {{"s", "hello"}}, "ye"},
      {"multi-byte substring", one("{% if \"ö\" in s %}y{% endif %}"), {{"s", "Jörg"}}, "y"},
      {"membership in a list", one("{% if \"b\" in xs %}1{% endif %}{% if 2 in ns %}2{% endif %}{% if \"2\" in ns %}3{% endif %}{% if 2.0 in ns %}4{% endif %}"),
       {{"xs", {"a", "b"}}, {"ns", {1, 2}}}, "124"},
      {"a number is never inside a text", one("{% if 1 in s %}y{% else %}n{% endif %}"), {{"s", "123"}}, "n"},
      {"missing on either side is false", one("{% if x in s %}1{% endif %}{% if \"a\" in nope %}2{% endif %}-"), {{"s", "abc"}}, "-"},
      {"not (x in y)", one("{% if not \"q\" in s %}absent{% endif %}"), {{"s", "abc"}}, "absent"},
  });
}

// Expected output includes HTML escaping: quotes from a text literal or from a list printed as
// JSON come out as &quot;, and an apostrophe as &#x27;. A float keeps its point, so 2.0 prints as
// "2.0" and not "2", and null prints as "none".
TEST(TemplateSet, MemberAccessAndLiterals) {
  // The member `rows` has the same name as the registered function. rows[0].name must read this
  // list and give "r0", while rows()[1].n must call the function and give "b".
  const Json ctx = Json::parse(R"({"a":{"b":{"c":"deep"}},"xs":["x0","x1"],"m":{"k":"v","other":1},"key":"k",
                                  "rows":[{"name":"r0"}],"f":2.0,"g":1.5,"h":1e16,"i":0.0001,"j":-0.5,"n":null,"t":true,"u":-7})");
  run_cases({
      {"by name", one("{{ a.b.c }}"), ctx, "deep"},
      {"by position", one("{{ xs[0] }}{{ xs[1] }}"), ctx, "x0x1"},
      {"by key text", one("{{ m[\"k\"] }}{{ m['k'] }}{{ m[key] }}"), ctx, "vvv"},
      {"mixed", one("{{ rows[0].name }}{{ a[\"b\"].c }}"), ctx, "r0deep"},
      {"member of a function's result", one("{{ rows()[1].n }}"), ctx, "b"},
      {"text literals", one("{{ \"a\\\"b\" }}|{{ 'it\\'s' }}|{{ \"tab\\tnl\\n\" }}"), ctx, "a&quot;b|it&#x27;s|tab\tnl\n"},
      {"number literals", one("{{ 42 }} {{ 1.5 }} {{ 0 }}"), ctx, "42 1.5 0"},
      {"word literals and context values", one("{{ true }} {{ false }} {{ none }} {{ n }} {{ t }}"), ctx, "true false none none true"},
      {"numbers print like Jinja", one("{{ f }} {{ g }} {{ h }} {{ i }} {{ j }} {{ u }} {{ m.other }}"), ctx, "2.0 1.5 1e+16 0.0001 -0.5 -7 1"},
      {"a list prints as JSON, escaped", one("{{ xs }}"), ctx, "[&quot;x0&quot;,&quot;x1&quot;]"},
      // A loop's rows need not share one layout: each row's own member is found wherever it stands.
      {"rows of different layouts", one("{% for r in rs %}{{ r.b }}{{ r.ab|length }};{% endfor %}"),
       Json::parse(R"({"rs":[{"a":1,"b":"x","ab":"12"},{"b":"y","ab":""},{"ab":"123","c":0,"a":2,"b":"z"},{"a":"b","ab":"1","b":"w"}]})"),
       "x2;y0;z3;w1;"},
  });
}

// One loaded template rendered with contexts whose members stand in other orders: every name
// is found again in each context, a loop variable hides the context member of its name, and a
// name that a context lacks is undefined in it.
TEST(TemplateSet, OneTemplateServesContextsOfDifferentLayouts) {
  // For the first context this prints a = 1, b.c = 2, the loop's a = 7 and then the outer a = 1
  // again, which is "1271". The second gives 4, 3, 8, 9, 4 and "z"; the third has an empty list
  // and no z, so it gives "656".
  auto set = TemplateSet::load(one("{{ a }}{{ b.c }}{% for a in xs %}{{ a }}{% endfor %}{{ a }}{% if z %}z{% endif %}"));
  ASSERT_TRUE(set.ok()) << set.error();
  struct Case {
    Json context;
    std::string expected;
  };
  const Case cases[] = {
      {Json::parse(R"({"a":1,"b":{"c":2},"xs":[7]})"), "1271"},
      {Json::parse(R"({"xs":[8,9],"b":{"x":0,"c":3},"a":4,"z":true})"), "43894z"},
      {Json::parse(R"({"b":{"c":5},"a":6,"xs":[]})"), "656"},
  };
  // The second round brings the first layout back after the other two. Anything that a render
  // remembered about where members stand in one context would then give wrong output in another.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto out = set->render("t.html", c.context);
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(*out, c.expected);
    }
  }
}

// length counts code points: "日本語" has 9 bytes but length 3, and an emoji counts as one.
// urlencode_strict leaves letters and digits alone and writes every other byte in the cases as %
// and two upper-case hex digits, including `~`, `.`, `-` and `_`, which common URL encoders keep.
// Filters run from left to right, so "é" first becomes "%C3%A9" and its length is then 6. A filter
// binds tighter than a comparison: name|length > 3 compares the length.
TEST(TemplateSet, Filters) {
  run_cases({
      {"length of a text counts characters, not bytes", one("{{ a|length }} {{ b|length }} {{ c|length }} {{ \"\"|length }}"),
       {{"a", "héllo"}, {"b", "日本語"}, {"c", "😀x"}}, "5 3 2 0"},
      {"length of a list and of a map", one("{{ xs|length }} {{ m|length }}"), {{"xs", {1, 2, 3}}, {"m", {{"a", 1}, {"b", 2}}}}, "3 2"},
      {"length in a comparison", one("{% if name|length > 3 %}long{% else %}short{% endif %}"), {{"name", "äöüß"}}, "long"},
      {"urlencode_strict on multi-byte text", one("{{ v|urlencode_strict }}"), {{"v", "a b/é~.-_"}}, "a%20b%2F%C3%A9%7E%2E%2D%5F"},
      {"urlencode_strict keeps letters and digits", one("{{ v|urlencode_strict }}"), {{"v", "AZaz09"}}, "AZaz09"},
      {"urlencode_strict of a number", one("{{ n|urlencode_strict }}"), {{"n", 15}}, "15"},
      {"filters chain", one("{{ v|urlencode_strict|length }}"), {{"v", "é"}}, "6"},
      {"filters on a member", one("{{ u.name|urlencode_strict }}"), {{"u", {{"name", "J. Doe"}}}}, "J%2E%20Doe"},
  });
}

// A dash removes white space, line breaks included, only on its own side of the tag. Without
// dashes both neighbouring blanks stay, so "a {% if true %} b {% endif %} c" gives "a  b  c" with
// two blanks each time. The contents of a comment are not parsed, so a broken tag inside one does
// no harm. Closing marks without an opening one, and single braces, are plain text.
TEST(TemplateSet, FunctionsCommentsAndWhitespace) {
  run_cases({
      {"registered functions with arguments", one("v{{ app_version() }} {{ join(\"a\", 1, x) }}"), {{"x", "z"}}, "v0.3.1 a1z"},
      {"comments vanish", one("a{# hidden {{ nope }} {% if %} #}b"), Json::object(), "ab"},
      {"{%- -%} trims around tags", one("a  \n {%- if true -%}\n  b  {%- endif -%}  \n c"), Json::object(), "abc"},
      {"{{- -}} trims around output", one("x \n {{- v -}} \n y"), {{"v", 1}}, "x1y"},
      {"{#- -#} trims around comments", one("x \n {#- c -#} \n y"), Json::object(), "xy"},
      {"without the dash white space is kept", one("a {% if true %} b {% endif %} c"), Json::object(), "a  b  c"},
      {"template text is sent unchanged", one("<a href=\"/x?a=1&b='2'\">{ } {x} %} }}</a>"), Json::object(),
       "<a href=\"/x?a=1&b='2'\">{ } {x} %} }}</a>"},
      {"a lone brace at the end", one("end {"), Json::object(), "end {"},
      {"a tag spanning lines", one("{{\n  v\n}}"), {{"v", "ok"}}, "ok"},
  });
}

TEST(TemplateSet, RenderFailures) {
  struct Case {
    const char* what;
    std::string source;
    Json context;
    // Only has to occur somewhere in the message, so most cases can leave out the template name
    // and position.
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"missing variable in output", "ab\n  {{ missing }}", Json::object(), "t.html:2:6: `missing` is not defined"},
      {"missing member in output", "{{ server.nope }}", {{"server", {{"id", 1}}}}, "t.html:1:10: no member `nope`"},
      {"member of a text", "{{ s.x }}", {{"s", "t"}}, "cannot take member `x` of a text"},
      {"position outside the list", "{{ xs[3] }}", {{"xs", {1}}}, "outside the list"},
      {"index of a number", "{{ n[0] }}", {{"n", 5}}, "cannot index a number with a number"},
      {"a list indexed by a text", "{{ xs[\"a\"] }}", {{"xs", {1}}}, "cannot index a list with a text"},
      {"a map indexed by a name it lacks", "{{ m[\"z\"] }}", {{"m", {{"a", 1}}}}, "no member `z`"},
      {"missing variable inside a filter in output", "{{ nope|length }}", Json::object(), "`nope` is not defined"},
      {"missing variable as a function argument", "{{ join(nope) }}", Json::object(), "`nope` is not defined"},
      {"missing list of a for", "{% for x in nope %}{% endfor %}", Json::object(), "`nope` is not defined"},
      {"for over a map", "{% for x in m %}{% endfor %}", {{"m", {{"a", 1}}}}, "`for` needs a list, got a map"},
      {"length of a number", "{{ n|length }}", {{"n", 5}}, "`length` needs a text, a list or a map, got a number"},
      {"in over a number", "{% if 1 in n %}{% endif %}", {{"n", 5}}, "`in` needs a text or a list"},
      {"unknown function", "{{ nothere() }}", Json::object(), "t.html:1:4: unknown function `nothere`"},
      {"failing function", "{{ broken() }}", Json::object(), "`broken()` failed: no such thing"},
      {"throwing function", "{{ throws() }}", Json::object(), "boom"},
      {"missing variable inside a loop body", "{% for x in xs %}{{ x.name }}{% endfor %}", {{"xs", {{{"name", "a"}}, {{"nm", "b"}}}}},
       "no member `name`"},
      {"context that is not a map", "{{ x }}", Json::array(), "`x` is not defined"},
      {"urlencode_strict of a list in output", "{{ xs|urlencode_strict }}", {{"xs", {1}}},
       "t.html:1:7: `urlencode_strict` needs a text or a number, got a list"},
      {"urlencode_strict of a missing member in output", "{{ m.x|urlencode_strict }}", {{"m", Json::object()}}, "no member `x`"},
      {"a member missing from a later row", "{% for r in rs %}{{ r.b }}{% endfor %}",
       Json::parse(R"({"rs":[{"a":1,"b":"x"},{"a":1,"c":"y"}]})"), "no member `b`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = render_first(one(c.source), c.context);
    // Prints the output that came back when a render succeeds against expectation.
    ASSERT_FALSE(out.ok()) << *out;
    EXPECT_NE(out.error().find(c.error_part), std::string::npos) << out.error();
  }
}

TEST(TemplateSet, RenderFailureInsideAChildBlockNamesTheChild) {
  auto out = render_first({{"child.html", "{% extends \"base.html\" %}\n{% block content %}\n{{ gone }}{% endblock %}"},
                           {"base.html", "<body>{% block content %}{% endblock %}</body>"}},
                          Json::object());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "child.html:3:4: `gone` is not defined");
}

// The whole message is compared, so wording and position are both fixed here. A misplaced tag is
// reported where it stands, but an unclosed one where it opened. Stray text in a child is reported
// where the text run starts: the run begins with the line break right after the 17 characters of
// the extends tag, hence 1:18. White space alone between blocks is accepted, as the mid template
// in Inheritance shows. A name given twice has no position, only the template's name.
TEST(TemplateSet, LoadFailuresNameTemplateLineAndColumn) {
  struct Case {
    const char* what;
    Sources templates;
    std::string error;  // exact text
  };
  const std::vector<Case> cases = {
      {"unknown filter", {{"t.html", "a\nb\n{{ x|upper }}"}}, "t.html:3:6: unknown filter `upper`"},
      {"unknown filter inside a condition", {{"t.html", "\n\n\n  {% if x|lower == 1 %}{% endif %}"}}, "t.html:4:11: unknown filter `lower`"},
      {"filter with arguments", {{"t.html", "{{ x|length(1) }}"}}, "t.html:1:12: filter `length` takes no arguments"},
      {"unknown tag", {{"t.html", "x\n{% include \"y\" %}"}}, "t.html:2:4: unknown tag `include`"},
      {"unclosed if", {{"t.html", "{% for x in xs %}\n{% if x %}\n{% endfor %}"}}, "t.html:3:1: unexpected `endfor`"},
      {"if never closed", {{"t.html", "\n {% if x %}a"}}, "t.html:2:2: `if` is not closed (missing `endif`)"},
      {"stray endif", {{"t.html", "a{% endif %}"}}, "t.html:1:2: unexpected `endif`"},
      {"elif after else", {{"t.html", "{% if a %}{% else %}{% elif b %}{% endif %}"}}, "t.html:1:21: unexpected `elif` after `else`"},
      {"unclosed output tag", {{"t.html", "ok\n{{ x "}}, "t.html:2:1: tag is not closed (missing `}}`)"},
      {"unclosed comment", {{"t.html", "{# x"}}, "t.html:1:1: comment is not closed (missing `#}`)"},
      {"empty output", {{"t.html", "{{ }}"}}, "t.html:1:1: empty `{{ }}`"},
      {"stray character", {{"t.html", "{{ a + b }}"}}, "t.html:1:6: unexpected character `+`"},
      {"single =", {{"t.html", "{% if a = b %}{% endif %}"}}, "t.html:1:9: unexpected character `=`"},
      {"two comparisons in a row", {{"t.html", "{% if a == b == c %}{% endif %}"}}, "t.html:1:14: unexpected `==`"},
      {"unclosed text literal", {{"t.html", "{{ \"abc }}"}}, "t.html:1:4: text literal is not closed"},
      {"missing parent", {{"t.html", "\n{% extends \"nope.html\" %}"}}, "t.html:2:1: extends unknown template `nope.html`"},
      {"extends not first", {{"t.html", "x{% extends \"p\" %}"}, {"p", ""}}, "t.html:1:2: `extends` must be the first tag of a template"},
      {"text outside blocks in a child", {{"t.html", "{% extends \"p\" %}\nstray{% block a %}{% endblock %}"}, {"p", ""}},
       "t.html:1:18: a template that extends another may only hold blocks at its top level"},
      {"block defined twice", {{"t.html", "{% block a %}{% endblock %}\n{% block a %}{% endblock %}"}}, "t.html:2:1: block `a` is defined twice"},
      {"endblock with another name", {{"t.html", "{% block a %}{% endblock b %}"}},
       "t.html:1:26: `endblock` names `b`, but the open block is `a`"},
      {"templates extending each other", {{"a", "{% extends \"b\" %}"}, {"b", "{% extends \"a\" %}"}},
       "a:1:1: the templates extend each other in a circle"},
      {"a name given twice", {{"a", "x"}, {"a", "y"}}, "a: the template is given twice"},
      {"for without in", {{"t.html", "{% for x of xs %}{% endfor %}"}}, "t.html:1:10: expected `in` after the loop variable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto set = TemplateSet::load(c.templates);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error(), c.error);
  }
}

// Depth has to be limited while parsing, both for brackets within an expression and for tags
// within tags. Load must return an error in both cases; using up the stack would end the whole
// test program.
TEST(TemplateSet, DeepNestingIsRefusedNotCrashing) {
  std::string deep = "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}";
  auto set = TemplateSet::load({{"t.html", deep}});
  ASSERT_FALSE(set.ok());
  EXPECT_NE(set.error().find("nested too deeply"), std::string::npos);

  // None of these tags is closed, so the expected message also shows that the depth limit is
  // reported rather than the missing endif.
  std::string tags;
  for (int i = 0; i < 5000; ++i) tags += "{% if a %}";
  set = TemplateSet::load({{"t.html", tags}});
  ASSERT_FALSE(set.ok());
  EXPECT_NE(set.error().find("nested too deeply"), std::string::npos);
}

// Renders one shared set from 12 threads, 100 times each, and compares each result with one made
// beforehand on a single thread. The template mixes inheritance, nested loops, filters, conditions
// and a function call, so that state kept by any of these across renders would have a chance to
// show up.
TEST(TemplateSet, ManyThreadsRenderTheSameTemplateIdentically) {
  auto set = TemplateSet::load({{"page", "{% extends \"base\" %}{% block rows %}{% for r in rows %}"
                                         "<tr id=\"r{{ loop.index0 }}\"><td>{{ loop.index }}</td>{% for c in r.cells %}"
                                         "<td>{{ c|urlencode_strict }}{{ r.name|length }}</td>{% endfor %}"
                                         "{% if r.name == \"row7\" %}seven{% elif \"1\" in r.name %}one{% endif %}</tr>"
                                         "{% endfor %}{% endblock %}"},
                                {"base", "<table>{% block rows %}{% endblock %}</table>v{{ app_version() }}"}});
  ASSERT_TRUE(set.ok()) << set.error();
  // Has to happen before the threads start, so that they share a set that no longer changes.
  add_test_functions(*set);
  Json rows = Json::array();
  // Row names steer the branches: "row7" prints "seven", names that contain a 1, such as "row17",
  // print "one", and the rest print neither.
  for (int i = 0; i < 200; ++i) rows.push_back({{"name", "row" + std::to_string(i)}, {"cells", {"a b", "<é>", i}}});
  const Json ctx = {{"rows", rows}};
  auto first = set->render("page", ctx);
  ASSERT_TRUE(first.ok()) << first.error();
  // Makes sure that the reference output reaches the last row, with index0 = 199 and index = 200.
  // Otherwise the threads could agree on a page that is incomplete.
  ASSERT_NE(first->find("<tr id=\"r199\"><td>200</td>"), std::string::npos);

  // The threads only count differences, and the check is made once after the joins. A failed
  // render counts as well, and the test for ok() comes first so that the output is not read from a
  // failed result.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto out = set->render("page", ctx);
        if (!out.ok() || *out != *first) ++mismatches;
      }
    });
  }
  // The threads hold references to set, ctx, first and mismatches, so they must end before these
  // go out of scope and before the count is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// An unknown name given to render is an error result that mentions the name; contains lets a
// caller ask beforehand.
TEST(TemplateSet, UnknownTemplateName) {
  auto set = TemplateSet::load({{"a.html", "x"}});
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(set->contains("a.html"));
  EXPECT_FALSE(set->contains("b.html"));
  auto out = set->render("b.html", Json::object());
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().find("b.html"), std::string::npos);
}

}  // namespace
}  // namespace dorvane::tmpl
