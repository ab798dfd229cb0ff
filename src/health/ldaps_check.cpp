/*
 * Turns the configured LDAP URL into a host, runs a certificate probe against it on the blocking
 * pool and grades the answer. Control passes from url_host to the probe through run_blocking and
 * then to ldaps_from, which does no I/O of its own. A probe that returns an error is graded fail,
 * while a URL without a host or a probe that throws ends in skip, because then nothing was learnt
 * about the server.
 */
#include "health/ldaps_check.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "runtime/blocking.hpp"

namespace dorvane::health {

namespace {

HealthCheck new_ldaps_check() { return new_check("ldaps", "Security", "LDAPS availability and certificate"); }

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    if (auto second = rest.find("://"); second != std::string_view::npos) rest = rest.substr(0, second);
  }
  // The path goes first, so a ":" inside it cannot matter, and the bracket test precedes the ":"
  // cut because an IPv6 literal is full of colons: "[::1]:636/x" becomes "[::1]:636", then "::1".
  // A delimiter that is not found gives npos, which keeps the whole rest.
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest.front() == '[') {
    rest.remove_prefix(1);
    rest = rest.substr(0, rest.find(']'));
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

HealthCheck ldaps_from(const std::string& host, const Result<ldap::CertExpiry>& probed) {
  HealthCheck check = new_ldaps_check();
  if (!probed) {
    check = set_status(std::move(check), kStatusFail, fmt::format("LDAPS not available on {}: {}", host, probed.error()));
    check = push_detail(std::move(check), "Password resets and any other unicodePwd write require LDAPS.");
    return set_remediation(std::move(check),
                           "Samba serves LDAPS on 636 using the certificate in `/var/lib/samba/private/tls/`. Check the "
                           "service is listening and the firewall allows 636.");
  }
  const int32_t days = probed->days_left;
  check = push_detail(std::move(check), fmt::format("Certificate expires {}", probed->expires));
  check = push_detail(std::move(check), fmt::format("{} days remaining", days));
  // Tested before the warning limit, since 0 and negative values lie below that limit too; 30
  // still warns and 31 passes.
  if (days <= 0) {
    check = set_status(std::move(check), kStatusFail, "Certificate has expired");
    return set_remediation(std::move(check),
                           "Replace the certificate in `/var/lib/samba/private/tls/` and restart samba. Clients will "
                           "refuse LDAPS until then.");
  }
  if (days <= kCertWarnDays) {
    check = set_status(std::move(check), kStatusWarn, fmt::format("Certificate expires in {} days", days));
    return set_remediation(std::move(check),
                           "Renew before expiry \xE2\x80\x94 password resets stop working the moment LDAPS fails.");
  }
  return set_status(std::move(check), kStatusPass, fmt::format("LDAPS reachable, certificate valid for {} days", days));
}

asio::awaitable<HealthCheck> ldaps(const HealthContext& ctx, LdapsProbe probe) {
  auto host = url_host(ctx.ldap_url);
  if (!host) {
    co_return set_status(new_ldaps_check(), kStatusSkip, fmt::format("Could not parse a host from '{}'", ctx.ldap_url));
  }
  std::optional<Result<ldap::CertExpiry>> probed;
  std::string why;
  try {
    // Host and timeout are copied into the task, so the pool's thread reads nothing from this
    // coroutine's frame.
    auto task = [probe, h = *host, timeout = ctx.probe_timeout] { return probe(h, timeout); };
    auto result = co_await run_blocking(std::move(task));
    probed.emplace(std::move(result));
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown failure";
  }
  if (!probed) co_return set_status(new_ldaps_check(), kStatusSkip, fmt::format("Probe did not run: {}", why));
  co_return ldaps_from(*host, *probed);
}

}  // namespace dorvane::health
