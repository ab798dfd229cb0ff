// health.html rendered from the embedded templates: the report's cards, rows and filter
// buttons, the advice box and its link, the fix forms' fields, and the error state.
#include <gtest/gtest.h>

#include <string>

#include "support/page_templates.hpp"

namespace dorvane {
namespace {

using tmpl::Json;

// Gives the tests a render that needs only a context. Each test builds that context from server(),
// check() and report(), then searches the returned HTML for exact substrings, so a change to the
// template's attribute order or spacing can fail a test.
class HealthPageTemplate : public test::PageTemplates {
 protected:
  // The qualified call is needed: this one-argument render hides the base's two-argument one, so
  // an unqualified call would not find it.
  static std::string render(const Json& ctx) { return PageTemplates::render("health.html", ctx); }
};

// The angle brackets in the name show whether a page escapes it, and the id 7 is what the expected
// /servers/7/ links are built from.
Json server() { return {{"id", 7}, {"name", "DC <One>"}, {"ldap_url", "ldaps://dc1"}, {"bind_dn", "CN=x"}, {"skip_tls", false}}; }

// A check as the report hands it over (keys in the model's order).
Json check(const std::string& id, const std::string& status, Json detail = Json::array(), Json remediation = nullptr,
           Json fixes = Json::array(), Json link = nullptr) {
  // The defaults describe a bare check: empty arrays for detail and fixes, null for advice and
  // link. A test passes just the parts it is about, and the id also appears in the title and
  // summary.
  return {{"id", id},         {"category", "Security"}, {"title", "Title " + id}, {"status", status},
          {"summary", "Summary of " + id}, {"detail", std::move(detail)}, {"remediation", std::move(remediation)},
          {"fixes", std::move(fixes)},      {"link", std::move(link)}};
}

// The four counts are taken as given and not worked out from the checks, so a caller has to keep
// them in step with its list. The fixed domain and elapsed_ms give the subtitle "ad.lan —
// completed in 1 ms".
Json report(Json checks, int pass, int warn, int fail, int skip) {
  return {{"domain", "ad.lan"},  {"base_dn", "DC=ad,DC=lan"}, {"checks", std::move(checks)}, {"pass_count", pass},
          {"warn_count", warn},  {"fail_count", fail},        {"skip_count", skip},          {"elapsed_ms", 1}};
}

TEST_F(HealthPageTemplate, CardsRowsAndFilters) {
  // One check for each status, so every count card must show 1 and every row attribute and icon
  // must occur once.
  Json checks = Json::array({check("a", "pass"), check("b", "warn"), check("c", "fail"), check("d", "skip")});
  const std::string out = render({{"server", server()}, {"report", report(checks, 1, 1, 1, 1)}});
  EXPECT_NE(out.find("<title>Health Check - DC &lt;One&gt; - Dorvane</title>"), std::string::npos);
  EXPECT_NE(out.find("id=\"health-subtitle\">ad.lan — completed in 1 ms</div>"), std::string::npos);
  // The angle brackets around the digit pin the whole number: a card showing 11 would not match.
  for (const char* card : {"id=\"count-fail\">1<", "id=\"count-warn\">1<", "id=\"count-pass\">1<", "id=\"count-skip\">1<"})
    EXPECT_NE(out.find(card), std::string::npos) << card;
  // The cards in their order: Failed, Warnings, Passed, Skipped.
  EXPECT_LT(out.find(">Failed</div>"), out.find(">Warnings</div>"));
  // The closing div is part of each search because the filters carry the same words as the cards.
  // A label missing on the left gives npos, the largest value, and fails the comparison.
  EXPECT_LT(out.find(">Warnings</div>"), out.find(">Passed</div>"));
  EXPECT_LT(out.find(">Passed</div>"), out.find(">Skipped</div>"));
  for (const char* f : {"data-filter=\"all\">All<", "data-filter=\"fail\">Failed<", "data-filter=\"warn\">Warnings<",
                        "data-filter=\"pass\">Passed<", "data-filter=\"skip\">Skipped<"})
    EXPECT_NE(out.find(f), std::string::npos) << f;
  // Counting instead of finding also rejects a page that marks several filters as active.
  EXPECT_EQ(test::count_of(out, "health-filter active"), 1u);
  // Filters use data-filter and rows use data-status, so the filter buttons do not add to this
  // count.
  for (const char* status : {"pass", "warn", "fail", "skip"})
    EXPECT_EQ(test::count_of(out, std::string("data-status=\"") + status + "\""), 1u) << status;
  // Icon and colour are matched as a pair, so an icon in another status's colour is not counted.
  for (const char* icon : {"bi-check-circle-fill text-success", "bi-exclamation-triangle-fill text-warning",
                           "bi-x-circle-fill text-danger", "bi-dash-circle text-secondary"})
    EXPECT_EQ(test::count_of(out, icon), 1u) << icon;
  EXPECT_NE(out.find("These checks run entirely over LDAP and change nothing by themselves."), std::string::npos);
  // This context has no error key, so the error state must stay off the page.
  EXPECT_EQ(out.find("Could not reach the directory"), std::string::npos);
}

TEST_F(HealthPageTemplate, DetailAdviceAndLinkOnlyWithAdvice) {
  Json link = {{"label", "Edit policy"}, {"path", "policy"}};
  // Three warnings that differ in what they carry: detail lines without advice, advice with a
  // link, and a link without advice.
  Json checks = Json::array({check("lines", "warn", Json::array({"first <line>", "second"})),
                             check("advised", "warn", Json::array(), "Do <this>", Json::array(), link),
                             check("linked_only", "warn", Json::array(), nullptr, Json::array(), link)});
  const std::string out = render({{"server", server()}, {"report", report(checks, 0, 3, 0, 0)}});
  EXPECT_NE(out.find("<li class=\"small font-monospace\">first &lt;line&gt;</li>"), std::string::npos);
  // The two lines come from the first check; the empty detail arrays of the other two must add no
  // list items.
  EXPECT_EQ(test::count_of(out, "<li class=\"small font-monospace\">"), 2u);
  EXPECT_EQ(test::count_of(out, "health-remediation"), 1u);  // only the check with advice has the box
  EXPECT_NE(out.find("<i class=\"bi bi-tools\"></i> Do &lt;this&gt;"), std::string::npos);
  // Not shown without advice; styled as the alert's own link, for its contrast on the box.
  EXPECT_EQ(test::count_of(out, "<a class=\"alert-link\" href=\"/servers/7/policy\">Edit policy →</a>"), 1u);
}

TEST_F(HealthPageTemplate, FixFormsNumberTheirTargetsFromZero) {
  // Each key becomes a checkbox value and each label its visible text. The second label has angle
  // brackets to check the escaping.
  Json targets = Json::array({{{"key", "00000000000000a1"}, {"label", "CN=one"}},
                              {{"key", "00000000000000b2"}, {"label", "CN=<two>"}},
                              {{"key", "00000000000000c3"}, {"label", "CN=three"}}});
  Json groups = Json::array({{{"kind", "remove_member"}, {"label", "Remove them"}, {"explain", "Undo by adding back."}, {"targets", targets}}});
  // An empty target list makes the form carry a hidden t0 in place of checkboxes.
  Json quota = Json::array({{{"kind", "zero_machine_quota"}, {"label", "Set the quota to 0"}, {"explain", "Raise it again."}, {"targets", Json::array()}}});
  Json checks = Json::array({check("privileged_groups", "warn", Json::array(), "r", groups),
                             check("machine_account_quota", "warn", Json::array(), "r", quota)});
  const std::string out = render({{"server", server()}, {"report", report(checks, 0, 2, 0, 0)}});
  EXPECT_EQ(test::count_of(out, "<form method=\"post\" action=\"/servers/7/health/fix\""), 2u);
  EXPECT_NE(out.find("<input type=\"hidden\" name=\"kind\" value=\"remove_member\">"), std::string::npos);
  EXPECT_NE(out.find("<input type=\"hidden\" name=\"kind\" value=\"zero_machine_quota\">"), std::string::npos);
  // Both forms must begin at the preview stage, whether or not they have targets.
  EXPECT_EQ(test::count_of(out, "<input type=\"hidden\" name=\"stage\" value=\"preview\">"), 2u);
  for (int i = 0; i < 3; ++i) {
    // The field name counts within the group, and the element id is the check's id plus the same
    // number. For i = 1 that is name t1, value 00000000000000b2 and id privileged_groups-1, ticked
    // from the start.
    const std::string box = "type=\"checkbox\" name=\"t" + std::to_string(i) + "\" value=\"" +
                            targets[i]["key"].get<std::string>() + "\" id=\"privileged_groups-" + std::to_string(i) +
                            "\" checked>";
    EXPECT_NE(out.find(box), std::string::npos) << box;
    // The label's for has to equal the checkbox id, or clicking the text would not toggle the box.
    EXPECT_NE(out.find("<label class=\"form-check-label small\" for=\"privileged_groups-" + std::to_string(i) + "\">"),
              std::string::npos);
  }
  EXPECT_NE(out.find(">CN=&lt;two&gt;</label>"), std::string::npos);
  // Three targets use t0 to t2; numbering from one would produce a t3.
  EXPECT_EQ(test::count_of(out, "name=\"t3\""), 0u);
  // The group without targets posts t0 = quota and nothing else.
  EXPECT_EQ(test::count_of(out, "<input type=\"hidden\" name=\"t0\" value=\"quota\">"), 1u);
  // The ellipsis is added by the page, as the label in the context does not have it.
  EXPECT_NE(out.find(">Remove them…</button>"), std::string::npos);
  EXPECT_NE(out.find(">Set the quota to 0…</button>"), std::string::npos);
  EXPECT_EQ(test::count_of(out, "You will see exactly what changes before anything is written."), 2u);
  EXPECT_NE(out.find("Undo by adding back."), std::string::npos);
}

TEST_F(HealthPageTemplate, AnErrorShowsTheUrlAndNoReport) {
  // The context has no report at all, so the template must reach its error state without reading
  // one.
  const std::string out = render({{"server", server()}, {"error", "Connection failed: <refused>"}});
  EXPECT_NE(out.find("Could not reach the directory"), std::string::npos);
  EXPECT_NE(out.find("Connection failed: &lt;refused&gt;"), std::string::npos);
  // The subtitle falls back to the server's URL, printed as escaped text: its slashes come out as
  // entities, while those in the link checked next stay plain.
  EXPECT_NE(out.find("id=\"health-subtitle\">ldaps:&#x2F;&#x2F;dc1</div>"), std::string::npos);
  EXPECT_NE(out.find("href=\"/servers/7/health\""), std::string::npos);
  EXPECT_EQ(out.find("count-fail"), std::string::npos);
  EXPECT_EQ(out.find("data-filter"), std::string::npos);
  EXPECT_EQ(out.find("data-status"), std::string::npos);
}

TEST_F(HealthPageTemplate, AllSkippedShowsZerosAndFourteen) {
  Json checks = Json::array();
  // The ids run from c0 to c13, and the 14 passed to report() has to match this loop's bound.
  for (int i = 0; i < 14; ++i) checks.push_back(check("c" + std::to_string(i), "skip"));
  const std::string out = render({{"server", server()}, {"report", report(checks, 0, 0, 0, 14)}});
  // A count of zero must be printed as 0, not left out as if it were an absent value.
  for (const char* card : {"id=\"count-fail\">0<", "id=\"count-warn\">0<", "id=\"count-pass\">0<", "id=\"count-skip\">14<"})
    EXPECT_NE(out.find(card), std::string::npos) << card;
  EXPECT_EQ(test::count_of(out, "data-status=\"skip\""), 14u);
}

}  // namespace
}  // namespace dorvane
