// The password policy page against the test DC: the page shows the domain's values, a save
// writes them (read back on the page, with ldapsearch and with samba-tool), refused inputs
// change nothing and are audited. Each test starts from Samba's defaults and puts them back.
//
// The policies saved here are never stricter for passwords than the defaults, and their lockout
// threshold is 999, so no other test's deliberate bad binds can lock a shared account.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "domain/domain_defaults.hpp"
#include "support/directory_app.hpp"
#include "support/policy_form.hpp"
#include "support/second_writer.hpp"
#include "support/testdc.hpp"

namespace {

using dorvane::test::policy_form::Fields;
using dorvane::test::policy_form::with;

// The form as the page fills it for Samba's defaults.
Fields default_form() { return dorvane::test::policy_form::defaults(); }

bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

class PolicyPageOnTheTestDc : public dorvane::test::AppOnTheTestDc {
 protected:
  void SetUp() override {
    AppOnTheTestDc::SetUp();
    if (IsSkipped()) return;
    // Another test may have left some other policy behind: start from a known one.
    dorvane::test::restore_default_policy(*dc_);
  }
  void TearDown() override {
    if (dc_ != nullptr) dorvane::test::restore_default_policy(*dc_);
  }

  // The policy attributes as the directory holds them.
  std::map<std::string, std::string> stored() {
    std::vector<std::string> names;
    for (const auto& [attr, value] : dorvane::test::kDefaultDomainPolicy) names.push_back(attr);
    auto entries = dorvane::test::ldapsearch(*dc_, dc_->base_dn, "base", "(objectClass=*)", names);
    std::map<std::string, std::string> out;
    if (entries.size() != 1) {
      ADD_FAILURE() << "domain object not read";
      return out;
    }
    for (const auto& name : names) out[name] = entries[0].first(name);
    return out;
  }
  std::map<std::string, std::string> defaults() {
    return {dorvane::test::kDefaultDomainPolicy.begin(), dorvane::test::kDefaultDomainPolicy.end()};
  }
  // Posts the form and gives the page and the one audit row it wrote.
  std::pair<std::string, dorvane::test::AuditRow> save(const Fields& fields) {
    auto mark = app_->audit_mark();
    auto page = app_->post(app_->base() + "/policy", fields);
    EXPECT_EQ(page.status, 200);
    auto rows = app_->audit_since(mark);
    EXPECT_EQ(rows.size(), 1u);
    return {page.body, rows.empty() ? dorvane::test::AuditRow{} : rows.back()};
  }

};

TEST_F(PolicyPageOnTheTestDc, ShowsTheDomainsValuesAndSavingThemUnchangedKeepsThemExactly) {
  auto page = app_->get(app_->base() + "/policy");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "Applies to every account in " + dc_->dns_domain));
  for (const auto& [name, value] : default_form()) {
    const std::string shown = name == "complexity" ? "name=\"complexity\" value=\"1\" checked"
                                                   : "name=\"" + name + "\" value=\"" + value + "\"";
    EXPECT_TRUE(has(page.body, shown)) << shown;
  }
  EXPECT_FALSE(has(page.body, "alert-danger"));

  auto [saved, audit] = save(default_form());
  EXPECT_TRUE(has(saved, "Password policy updated.")) << saved;
  EXPECT_FALSE(has(saved, "alert-danger"));
  EXPECT_EQ(audit.action, "policy.update");
  EXPECT_EQ(audit.result, "success") << audit.detail;
  EXPECT_EQ(audit.target, "min_length=7 complexity=true history=24 max_age=42d min_age=1d lockout=0/30m window=30m quota=10");
  EXPECT_EQ(stored(), defaults());
}

TEST_F(PolicyPageOnTheTestDc, ASavedPolicyIsWhatThePageLdapsearchAndSambaToolShow) {
  const Fields policy = {{"min_length", "7"},       {"complexity", "1"},           {"history", "12"},
                         {"max_age_days", "90"},    {"min_age_days", "0"},         {"lockout_threshold", "999"},
                         {"lockout_minutes", "20"}, {"observation_minutes", "10"}, {"machine_account_quota", "9"}};
  auto [page, audit] = save(policy);
  EXPECT_EQ(audit.result, "success") << audit.detail;
  EXPECT_EQ(audit.target, "min_length=7 complexity=true history=12 max_age=90d min_age=0d lockout=999/20m window=10m quota=9");
  EXPECT_TRUE(has(page, "Password policy updated."));
  for (const auto& [name, value] : policy)
    if (name != "complexity") EXPECT_TRUE(has(page, "name=\"" + name + "\" value=\"" + value + "\"")) << name;

  auto values = stored();
  EXPECT_EQ(values["pwdHistoryLength"], "12");
  EXPECT_EQ(values["maxPwdAge"], std::to_string(-90 * 864000000000LL));
  EXPECT_EQ(values["minPwdAge"], "0");  // a minimum age of 0 is written as 0, not as "never"
  EXPECT_EQ(values["lockoutThreshold"], "999");
  EXPECT_EQ(values["lockoutDuration"], std::to_string(-20 * 600000000LL));
  EXPECT_EQ(values["lockOutObservationWindow"], std::to_string(-10 * 600000000LL));
  EXPECT_EQ(values["ms-DS-MachineAccountQuota"], "9");
  EXPECT_EQ(values["pwdProperties"], "1");

  auto [status, shown] = dorvane::test::samba_tool(*dc_, {"domain", "passwordsettings", "show"});
  ASSERT_EQ(status, 0) << shown;
  for (const char* line : {"Password complexity: on", "Password history length: 12", "Minimum password length: 7",
                           "Minimum password age (days): 0", "Maximum password age (days): 90",
                           "Account lockout duration (mins): 20", "Account lockout threshold (attempts): 999",
                           "Reset account lockout after (mins): 10"})
    EXPECT_TRUE(has(shown, line)) << line << "\n" << shown;

  // A maximum age of 0 is written as "never"; the page shows it as 0 again.
  auto [never, never_audit] = save(with(policy, "max_age_days", "0"));
  EXPECT_EQ(never_audit.result, "success") << never_audit.detail;
  EXPECT_EQ(stored()["maxPwdAge"], "-9223372036854775808");
  EXPECT_TRUE(has(never, "name=\"max_age_days\" value=\"0\""));
}

TEST_F(PolicyPageOnTheTestDc, RefusedInputsChangeNothingAndAreAudited) {
  const std::vector<std::pair<Fields, std::string>> cases = {
      {with(default_form(), "min_length", "256"), "Minimum length must be between 0 and 255"},
      {with(default_form(), "min_age_days", "42"), "Minimum age must be shorter than maximum age"},
      {with(default_form(), "observation_minutes", "31"), "The observation window must not be longer than the lockout duration"},
      {with(default_form(), "machine_account_quota", "-1"), "Machine account quota cannot be negative"},
      {with(default_form(), "machine_account_quota", "2147483648"), "Machine account quota must not exceed 2147483647"},
      {with(default_form(), "machine_account_quota", "4294967296"), "Machine account quota must not exceed 2147483647"},
      {with(default_form(), "lockout_minutes", "9223372036854775807"), "lockout_minutes is too large"},
  };
  for (const auto& [fields, message] : cases) {
    auto [page, audit] = save(fields);
    EXPECT_TRUE(has(page, "alert alert-danger")) << message;
    EXPECT_TRUE(has(page, message)) << message;
    EXPECT_FALSE(has(page, "Password policy updated."));
    EXPECT_EQ(audit.action, "policy.update");
    EXPECT_EQ(audit.result, "failure");
    EXPECT_EQ(audit.detail, message);
    // The page under the error shows the directory's policy, not the one posted.
    EXPECT_TRUE(has(page, "name=\"min_length\" value=\"7\"")) << message;
    EXPECT_EQ(stored(), defaults()) << message;
  }
}

// Another tool sets a pwdProperties flag (DOMAIN_PASSWORD_NO_ANON_CHANGE, 0x2) at the moment a
// save turns complexity off: the flag is kept, and the save's row is true.
// The form's fields as a browser sends them from the page: every input's name and value, a
// checkbox only when it is ticked.
Fields form_of(const std::string& page) {
  Fields fields;
  const size_t form = page.find("/policy\">");
  const size_t end = page.find("</form>", form);
  for (size_t at = page.find("<input", form); at < end; at = page.find("<input", at + 1)) {
    const std::string tag = page.substr(at, page.find('>', at) - at);
    auto attr = [&](const std::string& name) {
      const size_t p = tag.find(" " + name + "=\"");
      if (p == std::string::npos) return std::string();
      const size_t v = p + name.size() + 3;
      return tag.substr(v, tag.find('"', v) - v);
    };
    if (attr("type") == "checkbox" && tag.find(" checked") == std::string::npos) continue;
    fields.emplace_back(attr("name"), attr("value"));
  }
  return fields;
}

// samba-tool sets the history length and the lockout threshold after the page was loaded; the
// administrator then changes the minimum length. Both of samba-tool's values stay, the one
// changed is written; a value both changed fails the save with nothing written and the page shows
// the values now stored. A form without the shown values writes all nine, as it always did.
TEST_F(PolicyPageOnTheTestDc, ASaveWritesOnlyWhatTheAdministratorChanged) {
  auto other_writer = [&] {
    auto [rc, out] = dorvane::test::samba_tool(
        *dc_, {"domain", "passwordsettings", "set", "--history-length=5", "--account-lockout-threshold=998"});
    ASSERT_EQ(rc, 0) << out;
  };
  {
    const Fields form = with(form_of(app_->get(app_->base() + "/policy").body), "min_length", "8");
    ASSERT_EQ(form.size(), 18u);
    other_writer();
    auto [page, row] = save(form);
    EXPECT_EQ(row.result, "success") << row.detail;
    EXPECT_TRUE(has(page, "Password policy updated."));
    auto now = stored();
    EXPECT_EQ(now["minPwdLength"], "8");
    EXPECT_EQ(now["pwdHistoryLength"], "5");
    EXPECT_EQ(now["lockoutThreshold"], "998");
  }
  dorvane::test::restore_default_policy(*dc_);
  {
    const Fields form = with(form_of(app_->get(app_->base() + "/policy").body), "history", "12");
    other_writer();
    auto [page, row] = save(with(form, "min_length", "8"));
    EXPECT_EQ(row.result, "failure");
    EXPECT_EQ(row.detail, "Failed to update the password policy: '" + dc_->base_dn + "' changed meanwhile; try again");
    EXPECT_TRUE(has(page, "changed meanwhile; try again"));
    EXPECT_TRUE(has(page, "name=\"history\" value=\"5\""));
    auto now = stored();
    EXPECT_EQ(now["minPwdLength"], "7");
    EXPECT_EQ(now["pwdHistoryLength"], "5");
  }
  dorvane::test::restore_default_policy(*dc_);
  {
    other_writer();
    auto [page, row] = save(with(default_form(), "min_length", "8"));
    EXPECT_EQ(row.result, "success") << row.detail;
    auto now = stored();
    EXPECT_EQ(now["pwdHistoryLength"], "24");
    EXPECT_EQ(now["lockoutThreshold"], "0");
  }
}

TEST_F(PolicyPageOnTheTestDc, ASaveKeepsAPasswordPropertyFlagSetMeanwhile) {
  const auto form = with(default_form(), "complexity", "");
  auto erase_complexity = [](Fields f) {
    f.erase(std::remove_if(f.begin(), f.end(), [](const auto& p) { return p.first == "complexity"; }), f.end());
    return f;
  };
  const Fields fields = erase_complexity(form);
  auto reset = [&] { dorvane::test::replace_entry_values(*dc_, dc_->base_dn, {{"pwdProperties", "1"}}); };
  std::chrono::milliseconds took{0};
  for (int i = 0; i < 2; ++i) {
    reset();
    const auto t0 = std::chrono::steady_clock::now();
    save(fields);
    took = std::max(took, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
  }
  const int rounds = 20;
  int lost = 0, untrue = 0;
  for (int i = 0; i < rounds; ++i) {
    reset();
    dorvane::test::PrimedLdapmodify primed(*dc_);
    // The save reads, then writes, then opens a second connection for the page it answers with.
    dorvane::test::SecondWriter other(took * i / (2 * rounds), [&] {
      primed.send(dorvane::test::flags_swap_ldif(dc_->base_dn, "pwdProperties", 1, 3));
      return dorvane::test::outside_flags_change(*dc_, dc_->base_dn, "pwdProperties", 2, 0);
    });
    auto [page, row] = save(fields);
    EXPECT_TRUE(other.join());
    const int64_t now = std::stoll(stored()["pwdProperties"]);
    if ((now & 2) == 0) ++lost;
    if (row.result == "success" && (now & 1) != 0) {
      ++untrue;
      ADD_FAILURE() << "round " << i << ": pwdProperties " << now << " after a save audited as success";
    }
    if (row.result != "success") EXPECT_NE(row.detail.find("' changed meanwhile; try again"), std::string::npos) << row.detail;
  }
  std::cout << "policy page: a pwdProperties flag set meanwhile lost in " << lost << " of " << rounds
            << " saves, untrue rows " << untrue << "\n";
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(untrue, 0);
}

}  // namespace
