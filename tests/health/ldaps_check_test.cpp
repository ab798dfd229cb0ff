// Check 7, LDAPS: the host taken from the server's URL, the judgement of every probe outcome,
// and the check as the run makes it (the probe on the blocking pool) against local TLS servers
// at port 636 of their own loopback addresses, a closed port, a probe that throws, and the
// test DC.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "health/ldaps_check.hpp"
#include "ldap/cert_probe.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/loopback.hpp"
#include "support/testdc.hpp"
#include "support/tls_test_server.hpp"

namespace dorvane::health {
namespace {

// In seconds. It keeps each certificate's end hours away from a whole day, so the moments between
// making a certificate and probing it cannot change the day count.
constexpr long kHour = 3600;

TEST(UrlHost, HostsOfLdapUrls) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"ldaps://dc1.ad.lan", "dc1.ad.lan"},
      {"ldap://dc1.ad.lan:389/", "dc1.ad.lan"},
      {"ldaps://[fd00::1]:636", "fd00::1"},
      {"ldaps://[fd00::1", "fd00::1"},
      {"dc1.ad.lan", "dc1.ad.lan"},
      {"dc1.ad.lan:389", "dc1.ad.lan"},
      {"ldap://", std::nullopt},
      {"ldap:///x", std::nullopt},
      {"", std::nullopt},
      {"ldap://[]:636", std::nullopt},
      {"ldap://a://b", "a"},
      {"ldap://user@Host%41:1", "user@Host%41"},  // no user part, no decoding, case kept
      {"ldapi://%2Frun%2Fldapi", "%2Frun%2Fldapi"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
}

TEST(LdapsFrom, EveryOutcomeOfTheProbe) {
  struct Case {
    Result<ldap::CertExpiry> probed;
    std::string status, summary;
    std::vector<std::string> detail;
    std::optional<std::string> remediation_start;
  };
  // The same date goes with every day count below, even the expired ones: the verdict must come
  // from the days alone, and the date is only shown.
  const std::string expires = "Jun  1 12:00:00 2027 GMT";
  auto expiry = [&](int32_t days) { return Result<ldap::CertExpiry>(ldap::CertExpiry{expires, days}); };
  // The rows sit on both sides of each limit: 31 days passes, 30 and 1 warn, 0 and below fail. A
  // failed probe is a fail too, with its text in the summary.
  const std::vector<Case> cases = {
      {expiry(400), "pass", "LDAPS reachable, certificate valid for 400 days",
       {"Certificate expires " + expires, "400 days remaining"}, std::nullopt},
      {expiry(31), "pass", "LDAPS reachable, certificate valid for 31 days", {"Certificate expires " + expires, "31 days remaining"},
       std::nullopt},
      {expiry(30), "warn", "Certificate expires in 30 days", {"Certificate expires " + expires, "30 days remaining"},
       "Renew before expiry \xE2\x80\x94 password resets stop working"},
      {expiry(1), "warn", "Certificate expires in 1 days", {"Certificate expires " + expires, "1 days remaining"},
       "Renew before expiry"},
      {expiry(0), "fail", "Certificate has expired", {"Certificate expires " + expires, "0 days remaining"},
       "Replace the certificate in `/var/lib/samba/private/tls/` and restart samba."},
      {expiry(-1), "fail", "Certificate has expired", {"Certificate expires " + expires, "-1 days remaining"},
       "Replace the certificate"},
      {Result<ldap::CertExpiry>(fail("port 636 unreachable: Connection refused")), "fail",
       "LDAPS not available on dc1.ad.lan: port 636 unreachable: Connection refused",
       {"Password resets and any other unicodePwd write require LDAPS."},
       "Samba serves LDAPS on 636 using the certificate in `/var/lib/samba/private/tls/`. Check the service is "
       "listening and the firewall allows 636."},
  };
  for (const auto& c : cases) {
    const HealthCheck check = ldaps_from("dc1.ad.lan", c.probed);
    EXPECT_EQ(check.id, "ldaps");
    EXPECT_EQ(check.category, "Security");
    EXPECT_EQ(check.title, "LDAPS availability and certificate");
    EXPECT_EQ(check.status, c.status) << c.summary;
    EXPECT_EQ(check.summary, c.summary);
    EXPECT_EQ(check.detail, c.detail) << c.summary;
    EXPECT_EQ(check.remediation.has_value(), c.remediation_start.has_value()) << c.summary;
    // `rfind` from position 0 can match only at the very start, so this compares a prefix. The
    // guard is needed because the EXPECT above does not stop the test when one side is empty.
    if (check.remediation && c.remediation_start) EXPECT_EQ(check.remediation->rfind(*c.remediation_start, 0), 0u) << *check.remediation;
    EXPECT_TRUE(check.fixes.empty());
    EXPECT_FALSE(check.link);
  }
}

// The check as the run makes it, for a server registered under `url`.
HealthCheck run_check(const std::string& url, LdapsProbe probe = ldap::ldaps_probe) {
  HealthContext ctx;
  ctx.ldap_url = url;
  std::optional<HealthCheck> out;
  EXPECT_TRUE(test::run_io([&]() -> asio::awaitable<void> { out = co_await ldaps(ctx, probe); }));
  return out.value_or(HealthCheck{});
}

TEST(LdapsCheck, LocalServersAtPort636JudgedByTheirCertificates) {
  struct Case {
    const char* address;
    long to_days, to_secs;
    std::string status, summary, days_line;
  };
  // The time left is cut to whole days towards zero: 30 days and 6 hours gives 30, an end 12 hours
  // ago gives 0, and one 36 hours ago gives -1, not -2. A count of 0 can therefore belong to a
  // certificate that has already ended.
  const std::vector<Case> cases = {
      {"127.0.0.16", 400, kHour, "pass", "LDAPS reachable, certificate valid for 400 days", "400 days remaining"},
      {"127.0.0.17", 30, 6 * kHour, "warn", "Certificate expires in 30 days", "30 days remaining"},
      {"127.0.0.18", 0, -12 * kHour, "fail", "Certificate has expired", "0 days remaining"},
      {"127.0.0.19", 0, -36 * kHour, "fail", "Certificate has expired", "-1 days remaining"},
  };
  for (const auto& c : cases) {
    // The port is fixed, so each server needs its own address. The certificate is self-signed and
    // names `dc`, not the address in the URL, yet the first case expects a pass: the verdict rests
    // on expiry, not on trust or the name.
    test::TlsTestServer server(test::make_self_signed({"dc", {"DNS:dc"}, -500, c.to_days, 0, c.to_secs}), "", 0,
                               c.address, ldap::kLdapsPort);
    // Whatever port and scheme the URL names, port 636 is probed.
    const HealthCheck check = run_check(std::string("ldap://") + c.address + ":389/");
    EXPECT_EQ(check.status, c.status) << c.address << ": " << check.summary;
    EXPECT_EQ(check.summary, c.summary);
    ASSERT_EQ(check.detail.size(), 2u) << c.address;
    // The date depends on when the test runs, so only the words before it are compared.
    EXPECT_EQ(check.detail[0].rfind("Certificate expires ", 0), 0u);
    EXPECT_EQ(check.detail[1], c.days_line);
  }
}

TEST(LdapsCheck, NoHostAClosedPortAndAProbeThatThrows) {
  const HealthCheck no_host = run_check("ldap:///x");
  EXPECT_EQ(no_host.status, "skip");
  EXPECT_EQ(no_host.summary, "Could not parse a host from 'ldap:///x'");
  EXPECT_TRUE(no_host.detail.empty());

  const std::string silent = test::free_loopback_address(ldap::kLdapsPort);
  const HealthCheck closed = run_check("ldaps://" + silent);
  EXPECT_EQ(closed.status, "fail");
  EXPECT_EQ(closed.summary, "LDAPS not available on " + silent + ": port 636 unreachable: Connection refused");

  // A probe that returns a failure says something about the server and gives a fail; one that
  // throws says only that it did not run, so the check skips, keeps the exception's text and
  // offers no remediation.
  const HealthCheck thrown = run_check("ldaps://dc1.ad.lan", [](const std::string&, std::chrono::milliseconds) -> Result<ldap::CertExpiry> {
    throw std::runtime_error("pool stopped");
  });
  EXPECT_EQ(thrown.status, "skip");
  EXPECT_EQ(thrown.summary, "Probe did not run: pool stopped");
  EXPECT_TRUE(thrown.detail.empty());
  EXPECT_FALSE(thrown.remediation);
}

TEST(LdapsCheck, TheTestDcRegisteredByItsAddressPasses) {
  DORVANE_REQUIRE_TESTDC(dc);
  const HealthCheck check = run_check(dc.ldaps_url);
  EXPECT_EQ(check.status, "pass") << check.summary;
  // The number of days depends on the DC's certificate, so the comparison stops before it. The
  // pass above needs more than 30 days left.
  EXPECT_EQ(check.summary.rfind("LDAPS reachable, certificate valid for ", 0), 0u) << check.summary;
}

}  // namespace
}  // namespace dorvane::health
