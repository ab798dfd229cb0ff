// The fixes against the test DC: each case makes its own accounts (unique names), checks what the
// report says of them, previews (nothing written) and applies the fix through a running app, reads
// the directory back with ldapsearch, and removes what it made; the quota goes back to 10.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "directory/ad_constants.hpp"
#include "directory/connection.hpp"
#include "domain/domain_defaults.hpp"
#include "health/run.hpp"
#include "remediate/fix.hpp"
#include "support/directory_app.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/health_report.hpp"
#include "support/ldapmodify.hpp"
#include "support/second_writer.hpp"
#include "support/testdc.hpp"
#include "util/clock.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"

namespace dorvane::health {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Runs ldapmodify with the LDIF (-a adds) as the DC's Administrator; a refusal fails the test.
void ldif(const test::TestDc& dc, const std::string& text, bool add = false) {
  auto [status, out] = test::ldapmodify(dc, text, add);
  EXPECT_EQ(status, 0) << out << "\n" << text;
}

std::string filetime_days_back(int64_t days) {
  return std::to_string((unix_now() - days * 86400 + 11644473600) * 10000000);
}

// A password value for unicodePwd: the quoted text in UTF-16LE, base64.
std::string unicode_pwd(const std::string& password) {
  std::string quoted = "\"" + password + "\"", utf16;
  for (char c : quoted) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  return base64_encode(utf16);
}

class FixesOnTheTestDc : public test::AppOnTheTestDc {
 public:
  void SetUp() override {
    AppOnTheTestDc::SetUp();
    if (IsSkipped()) return;
    test::restore_default_policy(*dc_);
    sfx_ = test::unique_suffix();
  }
  void TearDown() override {
    if (dc_ == nullptr) return;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ldif(*dc_, "dn: " + *it + "\nchangetype: delete\n");
    test::restore_default_policy(*dc_);
  }

  std::string users_dn(const std::string& cn) { return fmt::format("CN={},CN=Users,{}", cn, dc_->base_dn); }

  // A user with the given userAccountControl (and a password when it is enabled).
  std::string add_user(const std::string& name, int64_t uac, bool with_password = false) {
    const std::string dn = users_dn(name);
    std::string text = fmt::format("dn: {}\nobjectClass: user\nsAMAccountName: {}\n", dn, name);
    if (with_password) text += "unicodePwd:: " + unicode_pwd("Fx-Pass-" + sfx_ + "-9") + "\n";
    text += fmt::format("userAccountControl: {}\n", uac);
    ldif(*dc_, text, true);
    made_.push_back(dn);
    return dn;
  }
  std::string add_computer(const std::string& name, int64_t days_back, int64_t uac = 4096) {
    const std::string dn = fmt::format("CN={},CN=Computers,{}", name, dc_->base_dn);
    ldif(*dc_, fmt::format("dn: {}\nobjectClass: computer\nsAMAccountName: {}$\nuserAccountControl: {}\n", dn, name, uac),
         true);
    made_.push_back(dn);
    ldif(*dc_, fmt::format("dn: {}\nchangetype: modify\nreplace: lastLogonTimestamp\nlastLogonTimestamp: {}\n", dn,
                           filetime_days_back(days_back)));
    return dn;
  }
  std::string read(const std::string& dn, const std::string& attr) {
    auto entries = test::ldapsearch(*dc_, dn, "base", "(objectClass=*)", {attr});
    return entries.size() == 1 ? entries[0].first(attr) : std::string("(not found)");
  }
  std::vector<std::string> members(const std::string& group_dn) {
    auto entries = test::ldapsearch(*dc_, group_dn, "base", "(objectClass=*)", {"member"});
    if (entries.size() != 1) return {};
    auto it = entries[0].attrs.find("member");
    return it == entries[0].attrs.end() ? std::vector<std::string>{} : it->second;
  }
  static bool holds(const std::vector<std::string>& values, const std::string& dn) {
    for (const auto& v : values)
      if (ascii_lower(v) == ascii_lower(dn)) return true;
    return false;
  }

  HealthReport report() { return report_as(*dc_); }
  HealthReport report_as(const test::TestDc& dc) {
    HealthReport out;
    const auto target = dc.target(dc_->ldaps_url, true);
    EXPECT_TRUE(test::run_io([&]() -> asio::awaitable<void> {
      auto conn = co_await directory::connect_with_base(target);
      if (!conn) {
        ADD_FAILURE() << conn.error();
        co_return;
      }
      out = co_await run_health_checks(std::move(conn.value()), dc_->ldaps_url, std::chrono::steady_clock::now());
    }, std::chrono::seconds(120)));
    return out;
  }
  static const HealthCheck& check(const HealthReport& r, const std::string& id) { return test::check_of(r, id); }
  static bool offers(const HealthCheck& c, const std::string& key) {
    for (const auto& f : c.fixes)
      for (const auto& t : f.targets)
        if (t.key == key) return true;
    return false;
  }
  static bool lists(const HealthCheck& c, const std::string& line) {
    for (const auto& d : c.detail)
      if (d.find(line) != std::string::npos) return true;
    return false;
  }

  // Posts the fix; gives the page body.
  std::string fix(const std::string& kind, const std::string& stage, const std::vector<std::string>& keys) {
    Fields fields = {{"kind", kind}, {"stage", stage}};
    for (size_t i = 0; i < keys.size(); ++i) fields.push_back({fmt::format("t{}", i), keys[i]});
    auto page = app_->post(app_->base() + "/health/fix", fields);
    EXPECT_EQ(page.status, 200);
    return page.body;
  }
  static bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

  // One apply of `kind` over `dns` (each reset to `start` first) per round, while another
  // administrator's tool changes the first `raced` of them at the same moment (ldapmodify,
  // conditional: `other` of the value). Gives how many of the other writes were undone and how
  // many success rows the entry does not bear out (`done` false of its value).
  struct Race {
    int raced = 0, lost = 0, untrue_rows = 0;
  };
  Race race_fix(const std::string& kind, const std::vector<std::string>& dns, const std::vector<std::string>& keys,
                const std::string& filter, int64_t start, size_t raced, int64_t set, int64_t clear,
                const std::function<bool(int64_t)>& done, int rounds) {
    auto reset = [&] {
      std::string text;
      for (const auto& dn : dns)
        text += fmt::format("dn: {}\nchangetype: modify\nreplace: userAccountControl\nuserAccountControl: {}\n\n", dn, start);
      ldif(*dc_, text);
    };
    std::chrono::milliseconds apply{0};
    for (int i = 0; i < 2; ++i) {
      reset();
      const auto t0 = std::chrono::steady_clock::now();
      fix(kind, "apply", keys);
      apply = std::max(apply, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    }
    Race r;
    for (int i = 0; i < rounds; ++i) {
      reset();
      test::PrimedLdapmodify primed(*dc_);
      std::string text;
      for (size_t k = 0; k < raced; ++k) text += test::account_control_swap_ldif(dns[k], start, (start | set) & ~clear) + "\n";
      // From the start of the apply to its end, a step further each round.
      test::SecondWriter other(apply * i / rounds, [&] {
        primed.send(text);
        // What did not land (lost to the app, or not tried after a failure) goes again from a
        // fresh read.
        bool all = true;
        for (size_t k = 0; k < raced; ++k) all = test::outside_account_control_change(*dc_, dns[k], set, clear) && all;
        return all;
      });
      const int64_t mark = app_->audit_mark();
      fix(kind, "apply", keys);
      EXPECT_TRUE(other.join());
      auto rows = app_->audit_since(mark);
      const auto entries = test::ldapsearch(*dc_, dc_->base_dn, "sub", filter, {"userAccountControl", "sAMAccountName"});
      EXPECT_EQ(entries.size(), dns.size());
      for (const auto& e : entries) {
        const int64_t now = std::stoll(e.first("userAccountControl"));
        const size_t k = std::find_if(dns.begin(), dns.end(), [&](const std::string& dn) {
                           return ascii_lower(dn) == ascii_lower(e.dn);
                         }) - dns.begin();
        if (k < raced) {
          ++r.raced;
          if ((now & set) != set || (now & clear) != 0) ++r.lost;
        }
        for (const auto& row : rows)
          if (row.target == e.first("sAMAccountName") && row.result == "success" && !done(now)) ++r.untrue_rows;
      }
      for (const auto& row : rows)
        if (row.result != "success") EXPECT_NE(row.detail.find("' changed meanwhile; try again"), std::string::npos) << row.detail;
    }
    return r;
  }

  // The guards inside the cases reach the DC through the fixture.
  using AppOnTheTestDc::dc_;
  std::string sfx_;
  std::vector<std::string> made_;
};

TEST_F(FixesOnTheTestDc, StaleComputerAndPasswordNotRequiredPreviewedThenApplied) {
  const std::string old_pc = add_computer("fxold" + sfx_, 100), fresh_pc = add_computer("fxnew" + sfx_, 10);
  const std::string notreqd = add_user("fx-nr-" + sfx_, 544), plain = add_user("fx-pl-" + sfx_, 546);

  HealthReport before = report();
  const HealthCheck& stale = check(before, "stale_computers");
  EXPECT_EQ(stale.status, "warn");
  EXPECT_TRUE(lists(stale, fmt::format("fxold{}$ — last logon 100 days ago", sfx_))) << stale.summary;
  EXPECT_FALSE(lists(stale, "fxnew" + sfx_));
  EXPECT_TRUE(offers(stale, remediate::stale_target_key(old_pc)));
  const HealthCheck& flags = check(before, "password_hygiene");
  EXPECT_EQ(flags.status, "fail");
  EXPECT_TRUE(offers(flags, remediate::notreqd_target_key(notreqd)));
  EXPECT_FALSE(offers(flags, remediate::notreqd_target_key(plain)));  // 546 is disabled: ignored

  auto mark = app_->audit_mark();
  const std::vector<std::string> stale_keys = {remediate::stale_target_key(old_pc), remediate::stale_target_key(fresh_pc)};
  std::string page = fix("disable_stale_computers", "preview", stale_keys);
  EXPECT_TRUE(has(page, fmt::format("Disable computer fxold{}$ (last logon 100 days ago)", sfx_))) << page;
  EXPECT_TRUE(has(page, "1 selected item(s) no longer need fixing"));
  page = fix("clear_passwd_notreqd", "preview", {remediate::notreqd_target_key(notreqd)});
  EXPECT_TRUE(has(page, "Require a password for fx-nr-" + sfx_));
  EXPECT_EQ(read(old_pc, "userAccountControl"), "4096");
  EXPECT_EQ(read(notreqd, "userAccountControl"), "544");
  EXPECT_TRUE(app_->audit_since(mark).empty());

  page = fix("disable_stale_computers", "apply", stale_keys);
  EXPECT_TRUE(has(page, "Done</h2>")) << page;
  page = fix("clear_passwd_notreqd", "apply", {remediate::notreqd_target_key(notreqd)});
  EXPECT_TRUE(has(page, "Done</h2>")) << page;
  EXPECT_EQ(read(old_pc, "userAccountControl"), "4098");
  EXPECT_EQ(read(fresh_pc, "userAccountControl"), "4096");
  EXPECT_EQ(read(notreqd, "userAccountControl"), "512");
  EXPECT_EQ(read(plain, "userAccountControl"), "546");
  auto rows = app_->audit_since(mark);
  ASSERT_EQ(rows.size(), 2u);
  test::expect_audit(rows[0], "health.fix.disable_computer", "fxold" + sfx_ + "$");
  test::expect_audit(rows[1], "health.fix.clear_passwd_notreqd", "fx-nr-" + sfx_);

  HealthReport after = report();
  EXPECT_FALSE(lists(check(after, "stale_computers"), "fxold" + sfx_));
  EXPECT_FALSE(offers(check(after, "password_hygiene"), remediate::notreqd_target_key(notreqd)));
  // Applying again finds nothing to change.
  page = fix("disable_stale_computers", "apply", stale_keys);
  EXPECT_TRUE(has(page, "Nothing needed changing by the time the fix was applied.")) << page;
}

// A read-only DC's account carries PARTIAL_SECRETS_ACCOUNT (beside WORKSTATION_TRUST_ACCOUNT)
// where a writable DC's carries SERVER_TRUST_ACCOUNT. Stale, it is listed as a domain controller,
// not offered, and left enabled even when its key is posted.
TEST_F(FixesOnTheTestDc, AStaleReadOnlyDcAccountIsNeverOfferedNorDisabled) {
  const std::string rodc_uac = std::to_string(directory::kPartialSecretsAccount | 0x1000);
  const std::string rodc = add_computer("fxro" + sfx_, 100, directory::kPartialSecretsAccount | 0x1000);
  ASSERT_EQ(read(rodc, "userAccountControl"), rodc_uac);  // the DC keeps the flags as written

  const HealthCheck stale = check(report(), "stale_computers");
  EXPECT_EQ(stale.status, "warn");
  EXPECT_TRUE(lists(stale, fmt::format("fxro{}$ — last logon 100 days ago (a domain controller: not offered for disabling)",
                                       sfx_)))
      << stale.summary;
  EXPECT_FALSE(offers(stale, remediate::stale_target_key(rodc)));

  auto mark = app_->audit_mark();
  const std::vector<std::string> keys = {remediate::stale_target_key(rodc)};
  std::string page = fix("disable_stale_computers", "preview", keys);
  EXPECT_TRUE(has(page, "Nothing to change")) << page;
  page = fix("disable_stale_computers", "apply", keys);
  EXPECT_TRUE(has(page, "Nothing needed changing by the time the fix was applied.")) << page;
  EXPECT_EQ(read(rodc, "userAccountControl"), rodc_uac);
  EXPECT_TRUE(app_->audit_since(mark).empty());
}

TEST_F(FixesOnTheTestDc, MachineQuotaZeroedAndDelegationWarned) {
  const std::string delegated = add_user("fx-dl-" + sfx_, 524800, true);
  HealthReport before = report();
  const HealthCheck& delegation = check(before, "delegation");
  EXPECT_EQ(delegation.status, "warn");
  EXPECT_TRUE(lists(delegation, "Unconstrained: fx-dl-" + sfx_));
  EXPECT_TRUE(delegation.fixes.empty());
  EXPECT_EQ(check(before, "machine_account_quota").status, "warn");

  auto mark = app_->audit_mark();
  std::string page = fix("zero_machine_quota", "preview", {"quota"});
  EXPECT_TRUE(has(page, "Set ms-DS-MachineAccountQuota from 10 to 0")) << page;
  EXPECT_EQ(read(dc_->base_dn, "ms-DS-MachineAccountQuota"), "10");
  page = fix("zero_machine_quota", "apply", {"quota"});
  EXPECT_TRUE(has(page, "Done</h2>")) << page;
  EXPECT_EQ(read(dc_->base_dn, "ms-DS-MachineAccountQuota"), "0");
  auto rows = app_->audit_since(mark);
  ASSERT_EQ(rows.size(), 1u);
  test::expect_audit(rows[0], "health.fix.machine_quota", "10 -> 0");
  EXPECT_EQ(check(report(), "machine_account_quota").status, "pass");
}

TEST_F(FixesOnTheTestDc, DisabledPrivilegedMembersDirectAndNestedOnlySelectedRemoved) {
  const std::string admins = users_dn("Domain Admins");
  const std::string direct = add_user("fx-da-" + sfx_, 546), nested = add_user("fx-ng-" + sfx_, 546);
  const std::string group = users_dn("fx-grp-" + sfx_);
  ldif(*dc_, fmt::format("dn: {}\nobjectClass: group\nsAMAccountName: fx-grp-{}\nmember: {}\n", group, sfx_, nested), true);
  made_.push_back(group);
  ldif(*dc_, fmt::format("dn: {}\nchangetype: modify\nadd: member\nmember: {}\nmember: {}\n", admins, direct, group));
  struct LeaveAdmins {
    FixesOnTheTestDc& t;
    std::string admins, direct, group;
    ~LeaveAdmins() {
      // The users' own membership goes with them; the group's is taken out before it is deleted.
      auto now = t.members(admins);
      if (holds(now, group)) ldif(*t.dc_, fmt::format("dn: {}\nchangetype: modify\ndelete: member\nmember: {}\n", admins, group));
    }
  } leave{*this, admins, direct, group};

  const HealthCheck privileged = check(report(), "privileged_groups");
  EXPECT_EQ(privileged.status, "warn");
  EXPECT_TRUE(lists(privileged, "Disabled but still privileged: fx-da-" + sfx_ + " (in Domain Admins, Administrators)"));
  const std::string direct_key = remediate::unprivilege_target_key(direct, admins);
  const std::string nested_key = remediate::unprivilege_target_key(nested, group);
  EXPECT_TRUE(offers(privileged, direct_key));
  EXPECT_TRUE(offers(privileged, nested_key));

  auto mark = app_->audit_mark();
  std::string page = fix("remove_disabled_privileged", "preview", {nested_key});
  EXPECT_TRUE(has(page, fmt::format("Remove fx-ng-{} from fx-grp-{}", sfx_, sfx_))) << page;
  EXPECT_TRUE(holds(members(group), nested));
  page = fix("remove_disabled_privileged", "apply", {nested_key});
  EXPECT_TRUE(has(page, "Done</h2>")) << page;
  EXPECT_FALSE(holds(members(group), nested));
  EXPECT_TRUE(holds(members(admins), direct));  // not selected: left alone
  EXPECT_TRUE(holds(members(admins), group));
  auto rows = app_->audit_since(mark);
  ASSERT_EQ(rows.size(), 1u);
  test::expect_audit(rows[0], "health.fix.remove_member", fmt::format("fx-ng-{} from fx-grp-{}", sfx_, sfx_));

  const HealthCheck after = check(report(), "privileged_groups");
  EXPECT_FALSE(offers(after, nested_key));
  EXPECT_TRUE(offers(after, direct_key));
}


// Another administrator disables some of the users whose password the fix is making required,
// at the same moment: none of them is enabled again, and every success row is true.
TEST_F(FixesOnTheTestDc, RequiringAPasswordKeepsADisableMadeMeanwhile) {
  std::vector<std::string> dns, keys;
  for (int i = 0; i < 4; ++i) {
    dns.push_back(add_user(fmt::format("fx-race{}-{}", i, sfx_), 544));
    keys.push_back(remediate::notreqd_target_key(dns.back()));
  }
  auto required = [](int64_t uac) { return (uac & directory::kPasswdNotreqd) == 0; };
  Race r = race_fix("clear_passwd_notreqd", dns, keys, "(sAMAccountName=fx-race*-" + sfx_ + ")", 544, 2, directory::kAccountDisable, 0, required, 20);
  std::cout << fmt::format("require a password: {} of {} disables made meanwhile undone, untrue rows {}\n", r.lost,
                           r.raced, r.untrue_rows);
  EXPECT_EQ(r.lost, 0);
  EXPECT_EQ(r.untrue_rows, 0);
}

// Another administrator clears delegation on some of the stale computers the fix is disabling,
// at the same moment: none of them gets delegation back, and every success row is true.
TEST_F(FixesOnTheTestDc, DisablingStaleComputersKeepsDelegationClearedMeanwhile) {
  const int64_t start = 4096 | directory::kTrustedForDelegation;
  std::vector<std::string> dns, keys;
  for (int i = 0; i < 4; ++i) {
    dns.push_back(add_computer(fmt::format("fxrace{}{}", i, sfx_), 200, start));
    keys.push_back(remediate::stale_target_key(dns.back()));
  }
  auto disabled = [](int64_t uac) { return (uac & directory::kAccountDisable) != 0; };
  Race r = race_fix("disable_stale_computers", dns, keys, "(sAMAccountName=fxrace*" + sfx_ + "$)", start, 2, 0, directory::kTrustedForDelegation, disabled, 20);
  std::cout << fmt::format("disable stale computers: {} of {} delegation clears made meanwhile undone, untrue rows {}\n",
                           r.lost, r.raced, r.untrue_rows);
  EXPECT_EQ(r.lost, 0);
  EXPECT_EQ(r.untrue_rows, 0);
}

// A disabled member of Domain Admins that the bind account may not read (a deny of every
// property on that user alone): the privileged check does not pass, it fails naming the member,
// and nothing is offered. The same report as the Administrator finds the member.
TEST_F(FixesOnTheTestDc, AMemberTheScanCannotReadIsNoPass) {
  const std::string admins = users_dn("Domain Admins");
  const std::string hidden = add_user("fx-hid-" + sfx_, 546);
  ldif(*dc_, fmt::format("dn: {}\nchangetype: modify\nadd: member\nmember: {}\n", admins, hidden));
  const test::SambaAccount account(*dc_, "fx-blind-" + sfx_, "Bl1nd-" + sfx_ + "-Pw!");
  ASSERT_FALSE(account.sid().empty()) << account.why();
  auto [set, set_out] =
      test::samba_tool(*dc_, {"dsacl", "set", "--objectdn=" + hidden, "--sddl=(D;;RP;;;" + account.sid() + ")"});
  ASSERT_EQ(set, 0) << set_out;

  EXPECT_TRUE(offers(check(report(), "privileged_groups"), remediate::unprivilege_target_key(hidden, admins)));
  const HealthCheck privileged = check(report_as(account.bound_as()), "privileged_groups");
  std::cout << "privileged check as an account that cannot read a disabled member: " << privileged.status << ", "
            << privileged.summary << "\n";
  EXPECT_EQ(privileged.status, "fail");
  EXPECT_EQ(privileged.summary.rfind("Could not check " + hidden + ": ", 0), 0u) << privileged.summary;
  EXPECT_TRUE(privileged.fixes.empty());
}

// Two administrators apply the same fix at the same moment, round after round: each change is
// made once, and only one row per change reads as the change; the apply that found it made
// already writes a row that says so ("already in place; nothing was sent"), or none when its
// own scan no longer offered it.
TEST_F(FixesOnTheTestDc, TwoAppliesOfOneFixAtOnceWriteOneChangeRowPerChange) {
  constexpr char kInPlace[] = "already in place; nothing was sent";
  const std::string admins = users_dn("Domain Admins");
  const std::string group = users_dn("fx-pair-" + sfx_);
  std::vector<std::string> notreqd, disabled, notreqd_keys, member_keys;
  for (int i = 0; i < 3; ++i) {
    notreqd.push_back(add_user(fmt::format("fx-twice{}-{}", i, sfx_), 544));
    notreqd_keys.push_back(remediate::notreqd_target_key(notreqd.back()));
    disabled.push_back(add_user(fmt::format("fx-twicem{}-{}", i, sfx_), 546));
    member_keys.push_back(remediate::unprivilege_target_key(disabled.back(), group));
  }
  ldif(*dc_, fmt::format("dn: {}\nobjectClass: group\nsAMAccountName: fx-pair-{}\n", group, sfx_), true);
  made_.push_back(group);
  ldif(*dc_, fmt::format("dn: {}\nchangetype: modify\nadd: member\nmember: {}\n", admins, group));
  struct LeaveAdmins {
    FixesOnTheTestDc& t;
    std::string admins, group;
    ~LeaveAdmins() { ldif(*t.dc_, fmt::format("dn: {}\nchangetype: modify\ndelete: member\nmember: {}\n", admins, group)); }
  } leave{*this, admins, group};

  struct Kind {
    const char* kind;
    const std::vector<std::string>& keys;
    std::function<void()> reset;
  };
  const std::vector<Kind> kinds = {
      {"clear_passwd_notreqd", notreqd_keys,
       [&] {
         std::string text;
         for (const auto& dn : notreqd)
           text += fmt::format("dn: {}\nchangetype: modify\nreplace: userAccountControl\nuserAccountControl: 544\n\n", dn);
         ldif(*dc_, text);
       }},
      {"remove_disabled_privileged", member_keys,
       [&] {
         std::string text = fmt::format("dn: {}\nchangetype: modify\nreplace: member\n", group);
         for (const auto& dn : disabled) text += "member: " + dn + "\n";
         ldif(*dc_, text);
       }},
  };
  constexpr int kRounds = 20;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    int changes = 0, change_rows = 0, in_place_rows = 0, failures = 0;
    for (int round = 0; round < kRounds; ++round) {
      k.reset();
      const int64_t mark = app_->audit_mark();
      std::thread other([&] { fix(k.kind, "apply", k.keys); });
      fix(k.kind, "apply", k.keys);
      other.join();
      changes += static_cast<int>(k.keys.size());
      for (const auto& row : app_->audit_since(mark)) {
        if (row.result != "success")
          ++failures;
        else if (row.detail == kInPlace)
          ++in_place_rows;
        else
          ++change_rows;
      }
    }
    std::cout << fmt::format("{} applied twice at once: {} changes, {} rows read as a change, {} say already in "
                             "place, {} failures\n",
                             k.kind, changes, change_rows, in_place_rows, failures);
    EXPECT_EQ(change_rows, changes);
    EXPECT_EQ(failures, 0);
  }
  for (const auto& dn : notreqd) EXPECT_EQ(read(dn, "userAccountControl"), "512");
  EXPECT_TRUE(members(group).empty());
}

}  // namespace
}  // namespace dorvane::health
