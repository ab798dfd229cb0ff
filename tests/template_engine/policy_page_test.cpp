// policy.html rendered from the embedded templates with the contexts its handlers build: the
// form with its values, bounds and help texts, the alerts in their order, and the page without
// a policy (no form).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/page_templates.hpp"

namespace dorvane {
namespace {

// Renders policy.html from small JSON contexts and checks the resulting HTML by substring. The
// fixture supplies one server and one policy, and each test adds only the keys its case needs,
// such as an error or a domain. A missing key is therefore itself an input: it selects the page's
// variant without that part. The tests share no state and can run in any order.
class PolicyPage : public test::PageTemplates {
 protected:
  // The base call must stay qualified, because this one-argument overload hides the base class's
  // render.
  static std::string render(const Json& ctx) { return PageTemplates::render("policy.html", ctx); }
  static Json server() {
    // The angle brackets in the name make escaping visible: it has to come out as DC &lt;One&gt;.
    // The id 7 ends up in the routes, as in /servers/7/policy.
    return {{"id", 7}, {"name", "DC <One>"}, {"ldap_url", "ldaps://dc1"}, {"bind_dn", "CN=x"}, {"skip_tls", false}};
  }
  static Json policy(bool complexity) {
    // The numbers all differ, so a value rendered into the wrong field fails its check. The
    // threshold 999 sits exactly on that field's max.
    return {{"min_length", 7},        {"complexity", complexity}, {"history", 24},
            {"max_age_days", 42},     {"min_age_days", 1},        {"lockout_threshold", 999},
            {"lockout_minutes", 30},  {"observation_minutes", 15}, {"machine_account_quota", 10}};
  }
};

TEST_F(PolicyPage, TheFormWithItsValuesBoundsAndHelp) {
  auto out = render({{"server", server()}, {"policy", policy(true)}, {"domain", "ad.lan"}});
  // Adjacent literals without a comma between them form one part, as in the machine account
  // quota's help text. A failed part is printed and the loop goes on to the next.
  for (const char* part : {
           "<title>Password Policy - DC &lt;One&gt; - Dorvane</title>",
           "<a href=\"/servers/7\">DC &lt;One&gt;</a>",
           "aria-current=\"page\">Password Policy</li>",
           "Applies to every account in ad.lan",
           "<form method=\"post\" action=\"/servers/7/policy\">",
           "name=\"min_length\" value=\"7\" min=\"0\" max=\"255\" required",
           "name=\"complexity\" value=\"1\" checked",
           "name=\"history\" value=\"24\" min=\"0\" max=\"1024\" required",
           "name=\"max_age_days\" value=\"42\" min=\"0\" required",
           "name=\"min_age_days\" value=\"1\" min=\"0\" required",
           "name=\"lockout_threshold\" value=\"999\" min=\"0\" max=\"999\" required",
           "name=\"lockout_minutes\" value=\"30\" min=\"0\" required",
           "name=\"observation_minutes\" value=\"15\" min=\"0\" required",
           "name=\"machine_account_quota\" value=\"10\" min=\"0\" required",
           "</i> Passwords</div>", "</i> Lockout</div>",
           ">Minimum length</label>", ">Require complexity</label>", ">Remember previous passwords</label>",
           ">Maximum age (days)</label>", ">Minimum age (days)</label>", ">Lock after this many bad attempts</label>",
           ">Lockout duration (minutes)</label>", ">Attempt window (minutes)</label>",
           ">Machine accounts a user may join</label>",
           "0 allows an empty password. Samba's default is 7.",
           "Mixed case, digits or symbols, and no part of the username.",
           "0 lets the same password be reused immediately.", "0 = never expires.", "0 = change at any time.",
           "0 disables lockout, so password guessing is unlimited.", "0 = until an administrator unlocks.",
           "Must not exceed the lockout duration; at least 1 when lockout is on.",
           "<code>ms-DS-MachineAccountQuota</code>. The default of 10 lets any authenticated user join ten machines; "
           "0 leaves joining to administrators.",
           "Save policy</button>",
           "<a href=\"/servers/7/health\">Check this against the health report</a>",
       })
    EXPECT_TRUE(has(out, part)) << part;
  // The context has neither an error nor a notice, so neither alert may appear.
  EXPECT_FALSE(has(out, "alert-danger"));
  EXPECT_FALSE(has(out, "alert-success"));

  auto unticked = render({{"server", server()}, {"policy", policy(false)}, {"domain", "ad.lan"}});
  // The closing bracket directly after the value proves that no checked attribute follows.
  EXPECT_TRUE(has(unticked, "name=\"complexity\" value=\"1\">"));
  EXPECT_FALSE(has(unticked, " checked"));
}

TEST_F(PolicyPage, TheErrorComesBeforeTheNoticeAndTextsStayText) {
  auto out = render({{"server", server()},
                     {"notice", "Saved <b>"},
                     {"error", "Bad & \"worse\""},
                     {"policy", policy(true)},
                     {"domain", "<x>.lan"}});
  auto error = out.find("alert alert-danger");
  auto notice = out.find("alert alert-success");
  ASSERT_NE(error, std::string::npos);
  // Without this check a missing notice would pass the order test below, since npos is larger than
  // any position found.
  ASSERT_NE(notice, std::string::npos);
  EXPECT_LT(error, notice);
  // Each character is escaped once; a second pass would turn &quot; into &amp;quot;.
  EXPECT_TRUE(has(out, "Bad &amp; &quot;worse&quot;"));
  EXPECT_TRUE(has(out, "Saved &lt;b&gt;"));
  EXPECT_TRUE(has(out, "Applies to every account in &lt;x&gt;.lan"));
}

TEST_F(PolicyPage, WithoutAPolicyNoFormAndTheDomainInWords) {
  // Both policy and domain are left out, as opposed to being empty.
  auto out = render({{"server", server()}, {"error", "Connection failed: refused"}});
  EXPECT_TRUE(has(out, "Applies to every account in the domain"));
  EXPECT_TRUE(has(out, "Connection failed: refused"));
  // The needle names the policy route, so other forms on the page don't matter.
  EXPECT_FALSE(has(out, "<form method=\"post\" action=\"/servers/7/policy\""));
  EXPECT_FALSE(has(out, "Save policy"));
}

}  // namespace
}  // namespace dorvane
