// The stale-computer fix against join-dc's pair: the second DC's computer account, given a last
// logon 100 days back, is listed by the check but never offered, and posting its key disables
// nothing. The pair is a domain of its own; its old lastLogonTimestamp is put back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "directory/connection.hpp"
#include "health/run.hpp"
#include "remediate/fix.hpp"
#include "support/directory_app.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/ldapmodify.hpp"
#include "support/testdc.hpp"
#include "util/clock.hpp"

namespace dorvane::health {
namespace {

// Writes the raw attribute value in a replace, so the same helper both ages the account and puts
// the old stamp back. A refused change is a non-fatal failure that prints the tool's output, and
// the caller carries on.
void set_last_logon(const test::TestDc& dc, const std::string& dn, const std::string& value) {
  auto [status, out] = test::ldapmodify(
      dc, fmt::format("dn: {}\nchangetype: modify\nreplace: lastLogonTimestamp\nlastLogonTimestamp: {}\n", dn, value));
  EXPECT_EQ(status, 0) << out;
}

TEST(FixPair, TheSecondDcIsListedStaleButNeverDisabled) {
  if (test::testdc() == nullptr) GTEST_SKIP() << "no test DC (TESTDC_* not set)";
  std::string why;
  auto pair = test::join_testdc_pair(test::testdc_scripts_dir(), &why);
  if (!pair) GTEST_SKIP() << "no DC pair: " << why;
  const test::TestDc& dc1 = pair->first;
  const std::string dc2_dn = fmt::format("CN=DC2,OU=Domain Controllers,{}", dc1.base_dn);
  // One base-scope read takes both the stamp to restore and the account flags that the last
  // assertion compares against.
  auto before = test::ldapsearch(dc1, dc2_dn, "base", "(objectClass=*)", {"lastLogonTimestamp", "userAccountControl"});
  ASSERT_EQ(before.size(), 1u);
  const std::string old_stamp = before[0].first("lastLogonTimestamp"), uac = before[0].first("userAccountControl");
  // The attribute counts 100-nanosecond ticks from 1601, so the Unix time is moved back 100 days,
  // shifted by the seconds between 1601 and 1970, then scaled. For example, 1700000000 becomes
  // 1691360000, then 13335833600, then 133358336000000000.
  set_last_logon(dc1, dc2_dn, std::to_string((unix_now() - 100 * 86400 + 11644473600) * 10000000));
  // The destructor also runs when an ASSERT leaves the test early. It refers to the DC inside
  // pair, which was declared earlier and so outlives it. An empty stamp gives it no value to
  // write, so it does nothing.
  struct Restore {
    const test::TestDc& dc;
    std::string dn, stamp;
    ~Restore() {
      if (!stamp.empty()) set_last_logon(dc, dn, stamp);
    }
  } restore{dc1, dc2_dn, old_stamp};

  HealthReport report;
  const auto target = dc1.target(dc1.ldap_url);
  ASSERT_TRUE(test::run_io([&]() -> asio::awaitable<void> {
    // ASSERT macros use a plain return, which a coroutine does not allow, hence ADD_FAILURE and
    // co_return. The report then stays empty and the search for the stale check below stops the
    // test.
    auto conn = co_await directory::connect_with_base(target);
    if (!conn) {
      ADD_FAILURE() << conn.error();
      co_return;
    }
    report = co_await run_health_checks(std::move(conn.value()), dc1.ldap_url, std::chrono::steady_clock::now());
  }, std::chrono::seconds(120)));
  // Points into report.checks, so the report must not be changed while this is in use.
  const HealthCheck* stale = nullptr;
  for (const auto& c : report.checks)
    if (c.id == "stale_computers") stale = &c;
  ASSERT_NE(stale, nullptr);
  // The whole line is compared, so its day count must agree with the 100 days written above.
  bool listed = false;
  for (const auto& line : stale->detail)
    listed = listed || line == "DC2$ — last logon 100 days ago (a domain controller: not offered for disabling)";
  EXPECT_TRUE(listed) << stale->summary;
  // The key is built from the DN directly because the report is expected not to offer it. The same
  // key is then posted by hand, which tests the apply stage separately from the listing.
  const std::string key = remediate::stale_target_key(dc2_dn);
  for (const auto& f : stale->fixes)
    for (const auto& t : f.targets) EXPECT_NE(t.key, key);

  test::DirectoryApp app(std::make_unique<test::RunningApp>(), dc1, dc1.ldaps_url);
  auto mark = app.audit_mark();
  auto page = app.post(app.base() + "/health/fix", {{"kind", "disable_stale_computers"}, {"stage", "apply"}, {"t0", key}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Nothing needed changing by the time the fix was applied."), std::string::npos) << page.body;
  // The mark was taken before the post, so an audit row caused by the request would show up here.
  EXPECT_TRUE(app.audit_since(mark).empty());
  auto after = test::ldapsearch(dc1, dc2_dn, "base", "(objectClass=*)", {"userAccountControl"});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].first("userAccountControl"), uac);
}

}  // namespace
}  // namespace dorvane::health
