#pragma once
// Checks 1 to 4 of the health report: the DC's clock, the domain controllers found in the
// configuration partition, the FSMO role holders and the inbound replication partners.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "health/context.hpp"
#include "health/report.hpp"

namespace dorvane::health {

inline constexpr int64_t kSkewWarnSecs = 60;
inline constexpr int64_t kSkewFailSecs = 300;  // the Kerberos tolerance

// Unix seconds of an LDAP generalized time: the first 14 digits of its leading digit run as
// YYYYMMDDHHMMSS, taken as UTC (fraction, "Z" or offset ignored, fields not range-checked);
// none when the run is shorter than 14 digits.
std::optional<int64_t> parse_generalized_time(std::string_view text);

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar (negative before).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

// The run's root DSE currentTime against this host's clock when it was read (no request of
// its own).
HealthCheck clock_skew(const HealthContext& ctx);
// The judgement of one currentTime text read at Unix time `now`.
HealthCheck clock_skew_from(std::string_view current_time, int64_t now);

// The domain controllers of the run (no request of its own).
HealthCheck dc_inventory(const HealthContext& ctx);

// Whether each of the five roles has an owner whose nTDSDSA object exists.
asio::awaitable<HealthCheck> fsmo_roles(Handle& handle, const HealthContext& ctx);

// The number of inbound partners (repsFrom values) of the domain, configuration and schema
// partitions on the connected DC; skipped with fewer than two DCs, and when not one of the
// three partitions could be read.
asio::awaitable<HealthCheck> replication(Handle& handle, const HealthContext& ctx);

}  // namespace dorvane::health
