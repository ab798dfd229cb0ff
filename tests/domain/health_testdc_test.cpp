// The health run against the shared DC: its single-DC states, and the service-record check with
// one optional record's node tombstoned (a change to the domain's DNS data, undone). Both sit
// in the domain-state area: the first reads what the second (and the other cases here) change.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "directory/connection.hpp"
#include "directory/lookups.hpp"
#include "health/run.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/health_report.hpp"
#include "support/testdc.hpp"

namespace dorvane::health {
namespace {

// Runs `body` over a connection to the shared DC as the Administrator.
void on_testdc(const test::TestDc& dc, std::function<asio::awaitable<void>(directory::DirectoryConnection&)> body) {
  const ldap::ConnectTarget target = dc.target(dc.ldap_url);
  // A failed connection or a timeout is recorded as a non-fatal failure and the body may not have
  // run or finished. Callers that depend on its result must check for that themselves, as the read
  // flag does in the tombstone test.
  EXPECT_TRUE(test::run_io([&]() -> asio::awaitable<void> {
    auto conn = co_await directory::connect_with_base(target);
    if (!conn) {
      ADD_FAILURE() << conn.error();
      co_return;
    }
    // The connection lives in this coroutine's frame, so the body may use it only until it
    // completes. It is not touched here afterwards, which lets report_of move it away.
    co_await body(*conn);
  }, std::chrono::seconds(120)));
}

// Sets or clears dNSTombstoned on one node; `value` none deletes the attribute.
void set_tombstoned(const test::TestDc& dc, const std::string& node_dn, std::optional<std::string> value) {
  on_testdc(dc, [&](directory::DirectoryConnection& conn) -> asio::awaitable<void> {
    std::vector<ldap::Mod> mods;
    // Replace also creates an attribute that is absent, so setting works from either state. A
    // delete with no values removes the whole attribute, and LDAP refuses that if it is not
    // present, so clearing should follow a set.
    if (value) mods.push_back(ldap::Mod{ldap::Mod::Op::Replace, "dNSTombstoned", {*value}});
    else mods.push_back(ldap::Mod{ldap::Mod::Op::Delete, "dNSTombstoned", {}});
    auto out = co_await conn.handle.modify(node_dn, std::move(mods));
    // Two kinds of failure are told apart: no result at all, which carries an error, and a server
    // answer with a non-zero code, which carries its text.
    EXPECT_TRUE(out.ok() && out->rc == 0) << node_dn << ": " << (out.ok() ? out->text : out.error());
  });
}

using test::check_of;
using test::lines;

// The report of the shared DC over its ldap:// URL.
HealthReport report_of(const test::TestDc& dc) {
  // Filled from inside the coroutine. If the connection fails, the caller gets this default
  // report, and its assertions on the contents fail in turn.
  HealthReport report;
  on_testdc(dc, [&](directory::DirectoryConnection& conn) -> asio::awaitable<void> {
    report = co_await run_health_checks(std::move(conn), dc.ldap_url, std::chrono::steady_clock::now());
  });
  return report;
}

TEST(HealthTestDc, SingleDcStates) {
  DORVANE_REQUIRE_TESTDC(dc);
  const HealthReport r = report_of(dc);
  EXPECT_EQ(r.domain, dc.dns_domain);
  EXPECT_EQ(r.base_dn, dc.base_dn);
  ASSERT_EQ(r.checks.size(), 14u);
  // Together with the size above, this shows that the four counters add up to the number of
  // checks. A new check in the run means changing both numbers.
  EXPECT_EQ(r.pass_count + r.warn_count + r.fail_count + r.skip_count, 14u);

  const HealthCheck& clock = check_of(r, "clock_skew");
  EXPECT_EQ(clock.status, "pass") << lines(clock);
  const HealthCheck& inv = check_of(r, "dc_inventory");
  EXPECT_EQ(inv.status, "warn") << lines(inv);
  EXPECT_EQ(inv.summary, "Single domain controller — no redundancy");
  EXPECT_EQ(inv.detail, std::vector<std::string>{"DC1 — site Default-First-Site-Name, DC1.dorvane.test"});
  const HealthCheck& fsmo = check_of(r, "fsmo_roles");
  EXPECT_EQ(fsmo.status, "pass") << lines(fsmo);
  EXPECT_EQ(fsmo.detail, (std::vector<std::string>{"Schema: DC1", "Domain Naming: DC1", "PDC Emulator: DC1",
                                                   "RID Master: DC1", "Infrastructure: DC1"}));
  const HealthCheck& repl = check_of(r, "replication");
  // With one DC there is no partner to compare with, so the check must report a skip and not a
  // pass.
  EXPECT_EQ(repl.status, "skip");
  EXPECT_EQ(repl.summary, "Single domain controller — nothing to replicate with");
  const HealthCheck& dns = check_of(r, "dns_srv");
  EXPECT_EQ(dns.status, "pass") << lines(dns);
  ASSERT_FALSE(dns.detail.empty());
  // rfind with position 0 can match only at the start, so this is a prefix test. The text after
  // "against " is left open.
  EXPECT_EQ(dns.detail[0].rfind("Checked 11 names against ", 0), 0u) << dns.detail[0];
  const HealthCheck& levels = check_of(r, "functional_levels");
  EXPECT_EQ(levels.status, "pass") << lines(levels);
  EXPECT_EQ(levels.detail, (std::vector<std::string>{"Domain: 2008 R2 (4)", "Forest: 2008 R2 (4)", "DC: 2008 R2 (4)"}));
}

TEST(HealthTestDc, TombstonedOptionalRecordWarns) {
  DORVANE_REQUIRE_TESTDC(dc);
  // The record's name is split between the node and its zone. For dorvane.test, node
  // _kerberos._tcp.dc in zone _msdcs.dorvane.test is the record that the check reports as
  // _kerberos._tcp.dc._msdcs.dorvane.test.
  const std::string node = fmt::format("DC=_kerberos._tcp.dc,DC=_msdcs.{},CN=MicrosoftDNS,DC=ForestDnsZones,{}",
                                       dc.dns_domain, dc.base_dn);
  // What the node held before, to be put back.
  std::optional<std::string> before;
  // Tells a node that could not be read from one that merely lacks the attribute, since before
  // stays empty in both cases.
  bool read = false;
  on_testdc(dc, [&](directory::DirectoryConnection& conn) -> asio::awaitable<void> {
    std::vector<std::string> attrs{"dNSTombstoned"};
    auto entries = co_await directory::search_entries(conn.handle, node, ldap::Scope::Base, "(objectClass=*)", std::move(attrs));
    if (!entries || entries->empty()) co_return;
    read = true;
    std::string v = directory::first_attr(entries->front(), "dNSTombstoned");
    if (!v.empty()) before = v;
  });
  ASSERT_TRUE(read) << "no node " << node;
  // A node that is already tombstoned would make the warning prove nothing about the change made
  // here, so the test stops before writing.
  ASSERT_NE(before, std::optional<std::string>("TRUE")) << "the node is tombstoned already";

  set_tombstoned(dc, node, "TRUE");
  // Runs on every exit from here on, including a failed ASSERT. Its references are to locals
  // declared earlier, which are destroyed after it. When before is empty the attribute is deleted,
  // which returns the node to having none.
  struct Restore {
    const test::TestDc& dc;
    const std::string& node;
    const std::optional<std::string>& before;
    ~Restore() { set_tombstoned(dc, node, before); }
  } restore{dc, node, before};

  // Opens a new connection after the write, so the run reads the changed node.
  const HealthReport report = report_of(dc);
  const HealthCheck& dns = check_of(report, "dns_srv");
  EXPECT_EQ(dns.status, "warn") << lines(dns);
  EXPECT_EQ(dns.summary, "1 optional record missing");
  // The first line is the count of names checked, as in the single-DC test, so two lines mean
  // exactly one record is reported missing. The size is asserted because the next line indexes
  // into it.
  ASSERT_EQ(dns.detail.size(), 2u) << lines(dns);
  EXPECT_EQ(dns.detail[1], fmt::format("missing: _kerberos._tcp.dc._msdcs.{} (SRV)", dc.dns_domain));
}

}  // namespace
}  // namespace dorvane::health
