#pragma once
// Check 7 of the health report: whether the domain controller answers LDAPS on port 636 and
// how long its certificate stays valid. The probe opens its own connection on the blocking
// pool; the run's LDAP connection is neither used nor disturbed.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "health/context.hpp"
#include "health/report.hpp"
#include "ldap/cert_probe.hpp"
#include "util/result.hpp"

namespace dorvane::health {

// Days left at or below which the check warns; 0 or fewer fails.
inline constexpr int32_t kCertWarnDays = 30;

// The host of an LDAP URL: after the first "://" (up to a second one), before the first "/";
// a bracketed IPv6 literal without its brackets, otherwise cut at the first ":". None when
// empty. No percent-decoding, no user information, no lower-casing.
std::optional<std::string> url_host(std::string_view ldap_url);

// The probe as the check runs it (a blocking function of the host).
using LdapsProbe = Result<ldap::CertExpiry> (*)(const std::string& host, std::chrono::milliseconds timeout);

// Runs `probe` for the host of ctx.ldap_url, within ctx.probe_timeout, on the blocking pool and
// judges its result.
asio::awaitable<HealthCheck> ldaps(const HealthContext& ctx, LdapsProbe probe = ldap::ldaps_probe);

// The judgement of a probe's result for `host`.
HealthCheck ldaps_from(const std::string& host, const Result<ldap::CertExpiry>& probed);

}  // namespace dorvane::health
