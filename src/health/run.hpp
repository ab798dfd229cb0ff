#pragma once
// One health run over an open directory connection: discover what the checks share (the root
// DSE, the configuration naming context, the domain controllers, the DNS index), run the fourteen
// checks one after another in report order, count and time them.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "directory/connection.hpp"
#include "health/context.hpp"
#include "health/report.hpp"

namespace dorvane::health {

// The report over `conn` (whose base DN it uses). `started` is the moment just before the
// caller opened the connection; `elapsed_ms` counts from there. Always fourteen checks. When the
// connection ends during the run (an operation past its deadline, an answer past its bound, the
// server gone), every check that still needed it is a skip naming that failure
// (connection_lost); what was read before stays judged.
asio::awaitable<HealthReport> run_health_checks(directory::DirectoryConnection conn, std::string ldap_url,
                                                std::chrono::steady_clock::time_point started);

// The root DSE with the attributes of the run: configurationNamingContext, currentTime,
// domainFunctionality, forestFunctionality and domainControllerFunctionality.
asio::awaitable<Result<Entry>> read_root_dse(Handle& handle);

// The root DSE's configurationNamingContext; directory::default_config_dn(base_dn) when it
// could not be read or is empty.
std::string config_nc_from(const Result<Entry>& root_dse, std::string_view base_dn);

// The nTDSDSA objects below CN=Sites of `config_nc`, each with its server's dNSHostName,
// ordered by name. Empty when the search fails.
asio::awaitable<std::vector<DcInfo>> discover_dcs(Handle& handle, std::string config_nc);

// Name, site and GUID of one nTDSDSA entry (no host yet).
DcInfo dc_from_entry(const Entry& entry);

// The DNS names of every zone in the three zone containers below `base_dn`.
asio::awaitable<DnsIndex> build_dns_index(Handle& handle, std::string base_dn);

// Adds the nodes of one zone (entries of its dnsNode search) to the index.
void index_zone_nodes(DnsIndex& index, const std::string& zone_lower, const std::vector<Entry>& nodes);

}  // namespace dorvane::health
