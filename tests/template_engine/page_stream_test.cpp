// A page rendered in pieces: joined, the pieces are exactly the page rendered whole, whatever
// the piece size, for the real pages as for the language's corners; a failure part-way gives
// the pieces made until then and the same error as the whole render.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "template_engine/template_registry.hpp"
#include "template_engine/template_set.hpp"

namespace dorvane::tmpl {
namespace {

// What a streamed render produced, gathered so that it can be compared with the whole render. The
// piece count and the largest size show whether the output was really split.
struct Streamed {
  std::string page;
  std::size_t pieces = 0;
  std::size_t largest = 0;
  std::string error;  // empty when the render completed
};

// Drives a stream to its end or to its first error, asking for the given piece size each time. The
// context is taken by value so that it can be moved into the stream while the caller keeps its own
// for later sizes.
Streamed stream_all(const TemplateSet& set, std::string_view name, Json context, std::size_t piece) {
  Streamed s;
  auto stream = set.stream(name, std::move(context));
  // A stream that cannot start leaves the page empty and the count at zero, with just the error
  // set.
  if (!stream) {
    s.error = stream.error();
    return s;
  }
  while (!stream->done()) {
    std::string out;
    auto st = stream->next(out, piece);
    // The text is added before the status is looked at, because a failing step may still hand over
    // what it made before the error.
    s.page += out;
    s.largest = std::max(s.largest, out.size());
    // A step that yields no text is allowed but is not counted as a piece.
    if (!out.empty()) ++s.pieces;
    if (!st) {
      s.error = st.error();
      // A failure must also end the stream, so that a caller looping on done() stops.
      EXPECT_TRUE(stream->done());
      break;
    }
  }
  return s;
}

// Rows vary by index so that the template's branches alternate: row 6 is enabled and locked with a
// bad_pwd_count of 1, row 7 is neither, with 2. The names contain characters that need escaping.
Json user_row(int i) {
  std::string n = "user" + std::to_string(i);
  return {{"dn", "CN=" + n + ",CN=Users,DC=x"}, {"username", n},         {"first_name", "F<" + n + ">"},
          {"last_name", "L&" + n},               {"display_name", "D " + n}, {"email", n + "@x"},
          {"enabled", i % 2 == 0},                {"locked", i % 3 == 0},     {"bad_pwd_count", i % 5}};
}

TEST(PageStream, RealPagesEqualTheirWholeRenderAtEveryPieceSize) {
  auto sources = load_templates();
  ASSERT_TRUE(sources.ok()) << sources.error();
  auto set = TemplateSet::load(*sources);
  ASSERT_TRUE(set.ok()) << set.error();
  // The functions are added after loading and before the first render, which may call them.
  register_page_functions(*set);

  Json server = {{"id", 7}, {"name", "DC <One>"}, {"ldap_url", "ldaps://dc1"}, {"bind_dn", "CN=x"}, {"skip_tls", false}};
  Json users = Json::array();
  // Many rows are needed because the size bounds below are checked just for pages over 3 * 4096 =
  // 12288 bytes.
  for (int i = 0; i < 300; ++i) users.push_back(user_row(i));
  Json users_page = {{"server", server}, {"users", users}};
  Json failed_page = {{"server", server}, {"users", Json::array()}, {"error", "Connection failed: <x>"}};
  Json login = {{"error", "Invalid username or password"}};

  struct Case {
    const char* name;
    Json context;
  };
  // Each page is rendered both with and without an error, so that both of its states are streamed.
  const std::vector<Case> pages = {
      {"users.html", users_page}, {"users.html", failed_page}, {"login.html", login}, {"login.html", Json::object()}};
  for (const auto& page : pages) {
    auto whole = set->render(page.name, page.context);
    ASSERT_TRUE(whole.ok()) << whole.error();
    for (std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{4096}, std::size_t{64 * 1024}}) {
      SCOPED_TRACE(std::string(page.name) + " in pieces of " + std::to_string(piece));
      auto s = stream_all(*set, page.name, page.context, piece);
      EXPECT_EQ(s.error, "");
      EXPECT_EQ(s.page, *whole);
      // A piece ends at the first part of the template that takes it past the size.
      if (piece == 4096 && whole->size() > 3 * piece) {
        // For a page of 40960 bytes this asks for more than 40960 / 8192 = 5 pieces, each under
        // 8192 bytes. Output collected in full and handed over at once would fail both.
        EXPECT_GT(s.pieces, whole->size() / (2 * piece));
        EXPECT_LT(s.largest, 2 * piece);
      }
    }
  }
}

TEST(PageStream, LanguageCornersEqualTheirWholeRender) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> templates;  // the first one is rendered
    Json context;
  };
  // Each case stresses state that has to survive a pause between pieces: the loop record of the
  // outer loop after an inner one, loops that produce nothing, the branch taken, and the position
  // inside overridden blocks. In the third case the list 1, 2, 3 gives "one,other,big,".
  const std::vector<Case> cases = {
      {"nested loops with loop records and shadowing",
       {{"t", "{% for a in xs %}[{{ loop.index }}{% for b in a %}({{ loop.index0 }}:{{ b }}){% endfor %}"
              "{{ loop.index }}]{% endfor %}"}},
       {{"xs", Json::parse("[[1,2],[],[3]]")}}},
      {"an empty list, an empty body and a loop after them",
       {{"t", "a{% for x in e %}X{% endfor %}b{% for x in xs %}{% endfor %}c{% for x in xs %}{{ x }}{% endfor %}"}},
       {{"e", Json::array()}, {"xs", Json::parse("[1,2]")}}},
      {"if chains inside loops",
       {{"t", "{% for x in xs %}{% if x == 1 %}one{% elif x > 2 %}big{% else %}other{% endif %},{% endfor %}"}},
       {{"xs", Json::parse("[1,2,3]")}}},
      {"blocks over three levels, with a loop in an overriding block",
       {{"leaf", "{% extends \"mid\" %}{% block a %}{% for x in xs %}<{{ x }}>{% endfor %}{% endblock %}"},
        {"mid", "{% extends \"root\" %}{% block b %}mid-b{% block c %}mid-c{% endblock %}{% endblock %}"},
        {"root", "R{% block a %}A{% endblock %}|{% block b %}B{% endblock %}|{% block c %}C{% endblock %}."}},
       {{"xs", Json::parse("[\"&\",2]")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto set = TemplateSet::load(c.templates);
    ASSERT_TRUE(set.ok()) << set.error();
    auto whole = set->render(c.templates.front().first, c.context);
    ASSERT_TRUE(whole.ok()) << whole.error();
    // Size 1 pauses as often as the engine can, and 1 << 20 is far more than any of these outputs,
    // so it covers a render without a pause.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1 << 20}}) {
      auto s = stream_all(*set, c.templates.front().first, c.context, piece);
      EXPECT_EQ(s.error, "");
      EXPECT_EQ(s.page, *whole) << "pieces of " << piece;
    }
  }
}

TEST(PageStream, AFailurePartWayGivesThePiecesBeforeItAndTheWholeRendersError) {
  // The template has no fallback for a missing name, so a row without one is an error and not an
  // empty item.
  auto set = TemplateSet::load({{"t.html", "<ul>\n{% for r in rows %}<li>{{ r.name }}</li>\n{% endfor %}</ul>"}});
  ASSERT_TRUE(set.ok()) << set.error();
  Json rows = Json::array();
  for (int i = 0; i < 500; ++i) rows.push_back({{"name", "row " + std::to_string(i)}});
  rows.push_back({{"other", 1}});  // the last row has no name
  Json ctx = {{"rows", rows}};

  auto whole = set->render("t.html", ctx);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error(), "t.html:2:28: no member `name`");

  auto s = stream_all(*set, "t.html", ctx, 256);
  EXPECT_EQ(s.error, whole.error());
  // The 500 good rows come to roughly 8400 bytes, about 32 pieces of 256, so the bound leaves room
  // for pieces that overshoot.
  EXPECT_GT(s.pieces, 10u);
  EXPECT_EQ(s.page.rfind("<ul>\n<li>row 0</li>\n", 0), 0u);
  // Rows from far into the list must have been delivered, although the render fails in the end.
  EXPECT_NE(s.page.find("<li>row 400</li>"), std::string::npos);

  // An unknown name is refused when the stream is created, before there is any piece to ask for.
  auto missing = set->stream("nope.html", Json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "template `nope.html` does not exist");
}

}  // namespace
}  // namespace dorvane::tmpl
