// Enabling and disabling users and computers through the pages while another administrator's
// tool changes another flag of the same account at the same moment (ldapmodify, conditional):
// round after round, with the other write started a little earlier or later each time so that
// it lands around the app's read and write, the other flag must survive and every audit row
// must tell the truth.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "directory/ad_constants.hpp"
#include "support/directory_app.hpp"
#include "support/ldapmodify.hpp"
#include "support/second_writer.hpp"
#include "util/encoding.hpp"

namespace dorvane::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class AccountTogglesRacing : public AppOnTheTestDc {
 protected:
  void TearDown() override {
    if (dc_ == nullptr) return;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ldapmodify(*dc_, "dn: " + *it + "\nchangetype: delete\n");
  }
  int64_t uac_of(const std::string& dn) {
    auto e = ldapsearch(*dc_, dn, "base", "(objectClass=*)", {"userAccountControl"});
    return e.size() == 1 ? std::stoll(e[0].first("userAccountControl")) : -1;
  }
  void set_uac(const std::string& dn, int64_t uac) {
    auto [status, out] =
        ldapmodify(*dc_, fmt::format("dn: {}\nchangetype: modify\nreplace: userAccountControl\nuserAccountControl: {}\n", dn, uac));
    ASSERT_EQ(status, 0) << out;
  }

  struct Race {
    int rounds = 0, other_landed = 0, other_lost = 0, untrue_rows = 0;
  };
  // `rounds` disables of the account through `toggle_path` (its value reset to `start` before
  // each), each raced by an outside change that sets `other_bit`.
  Race race(const std::string& dn, const std::string& toggle_path, const std::string& action, int64_t start,
            int64_t other_bit, int rounds) {
    // How long the app's change takes: its read and its write come near the end. The other
    // write is aimed from well before to a little after that end, a step further each round.
    milliseconds change{0};
    for (int i = 0; i < 3; ++i) {
      set_uac(dn, start);
      const auto t0 = Clock::now();
      app_->post(toggle_path, {{"enable", "false"}});
      change = std::max(change, std::chrono::duration_cast<milliseconds>(Clock::now() - t0));
    }
    Race r;
    for (int i = 0; i < rounds; ++i) {
      set_uac(dn, start);
      PrimedLdapmodify primed(*dc_);
      const auto aim = change * (12 + i) / (2 * rounds);
      SecondWriter other(aim, [&] {
        // The value read is the one just set; lost to the app, it reads again and retries.
        primed.send(account_control_swap_ldif(dn, start, start | other_bit));
        return outside_account_control_change(*dc_, dn, other_bit, 0);
      });
      const int64_t mark = app_->audit_mark();
      auto answer = app_->post(toggle_path, {{"enable", "false"}});
      EXPECT_EQ(answer.status, 303);
      const bool landed = other.join();
      const int64_t now = uac_of(dn);
      auto rows = app_->audit_since(mark);
      EXPECT_EQ(rows.size(), 1u);
      ++r.rounds;
      if (landed) ++r.other_landed;
      if (landed && (now & other_bit) == 0) ++r.other_lost;
      for (const auto& row : rows) {
        EXPECT_EQ(row.action, action);
        // A success must have left the account disabled; a failure is allowed only as the
        // "changed meanwhile" answer.
        if (row.result == "success" && (now & directory::kAccountDisable) == 0) ++r.untrue_rows;
        if (row.result != "success") EXPECT_NE(row.detail.find("' changed meanwhile; try again"), std::string::npos) << row.detail;
      }
    }
    return r;
  }

  std::vector<std::string> made_;
};

TEST_F(AccountTogglesRacing, AUserDisableKeepsDontExpirePasswordSetMeanwhile) {
  const std::string user = "race-" + unique_suffix();
  const std::string dn = "CN=" + user + ",CN=Users," + dc_->base_dn;
  // An enabled user may go without a password only with PASSWD_NOTREQD: that flag stays set
  // throughout, the race is about DONT_EXPIRE_PASSWORD.
  auto [status, out] =
      ldapmodify(*dc_, fmt::format("dn: {}\nobjectClass: user\nsAMAccountName: {}\nuserAccountControl: 544\n", dn, user), true);
  ASSERT_EQ(status, 0) << out;
  made_.push_back(dn);
  const int rounds = 20;
  Race r = race(dn, app_->base() + "/users/" + urlencode_strict(user) + "/toggle", "user.disable", 544,
                directory::kDontExpirePassword, rounds);
  std::cout << fmt::format("users page: other write lost in {} of {} rounds ({} landed), untrue rows {}\n", r.other_lost,
                           r.rounds, r.other_landed, r.untrue_rows);
  EXPECT_EQ(r.other_lost, 0);
  EXPECT_EQ(r.untrue_rows, 0);
  EXPECT_EQ(r.other_landed, rounds);
}

TEST_F(AccountTogglesRacing, AComputerDisableKeepsDelegationSetMeanwhile) {
  const std::string computer = "RACE" + unique_suffix();
  const std::string dn = "CN=" + computer + ",CN=Computers," + dc_->base_dn;
  auto [status, out] = ldapmodify(
      *dc_, fmt::format("dn: {}\nobjectClass: computer\nsAMAccountName: {}$\nuserAccountControl: 4096\n", dn, computer), true);
  ASSERT_EQ(status, 0) << out;
  made_.push_back(dn);
  const int rounds = 20;
  Race r = race(dn, app_->base() + "/computers/" + urlencode_strict(computer) + "/toggle", "computer.disable", 4096,
                directory::kTrustedForDelegation, rounds);
  std::cout << fmt::format("computers page: other write lost in {} of {} rounds ({} landed), untrue rows {}\n",
                           r.other_lost, r.rounds, r.other_landed, r.untrue_rows);
  EXPECT_EQ(r.other_lost, 0);
  EXPECT_EQ(r.untrue_rows, 0);
  EXPECT_EQ(r.other_landed, rounds);
}

}  // namespace
}  // namespace dorvane::test
