#include "health/run.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "directory/ad_constants.hpp"
#include "directory/dn.hpp"
#include "directory/dns_record_format.hpp"
#include "directory/lookups.hpp"
#include "health/dns_level_checks.hpp"
#include "health/domain_checks.hpp"
#include "health/hygiene_checks.hpp"
#include "health/ldaps_check.hpp"
#include "health/policy_checks.hpp"
#include "health/privilege_checks.hpp"
#include "util/clock.hpp"
#include "util/name_order.hpp"
#include "util/text.hpp"

namespace dorvane::health {

asio::awaitable<Result<Entry>> read_root_dse(Handle& handle) {
  std::vector<std::string> attrs{"configurationNamingContext", "currentTime", "domainFunctionality",
                                 "forestFunctionality", "domainControllerFunctionality"};
  co_return co_await directory::read_entry(handle, "", std::move(attrs));
}

std::string config_nc_from(const Result<Entry>& root_dse, std::string_view base_dn) {
  std::string config_nc;
  if (root_dse) config_nc = directory::first_attr(*root_dse, "configurationNamingContext");
  if (config_nc.empty()) config_nc = directory::default_config_dn(base_dn);
  return config_nc;
}

DcInfo dc_from_entry(const Entry& entry) {
  DcInfo dc;
  const auto parts = directory::dn_part_values(entry.dn);
  if (parts.size() >= 2) dc.name = parts[1];
  if (parts.size() >= 4) dc.site = parts[3];
  const auto& guids = directory::attr_octets(entry, "objectGUID");
  if (!guids.empty()) dc.guid = directory::guid_to_string(guids.front());
  return dc;
}

asio::awaitable<std::vector<DcInfo>> discover_dcs(Handle& handle, std::string config_nc) {
  std::vector<DcInfo> dcs;
  std::vector<std::string> attrs{"objectGUID"};
  auto entries = co_await directory::search_entries(handle, fmt::format("CN=Sites,{}", config_nc), Scope::Subtree,
                                                    directory::kDomainControllerSettingsFilter, std::move(attrs));
  if (!entries) co_return dcs;
  dcs.reserve(entries->size());
  for (const auto& entry : *entries) {
    DcInfo dc = dc_from_entry(entry);
    std::vector<std::string> host_attrs{"dNSHostName"};
    auto server = co_await directory::read_entry(handle, directory::parent_dn(entry.dn), std::move(host_attrs));
    if (server) dc.host = directory::first_attr(*server, "dNSHostName");
    dcs.push_back(std::move(dc));
  }
  sort_by_name(dcs, [](const DcInfo& dc) -> const std::string& { return dc.name; });
  co_return dcs;
}

void index_zone_nodes(DnsIndex& index, const std::string& zone_lower, const std::vector<Entry>& nodes) {
  for (const auto& node : nodes) {
    const std::string name = directory::first_attr(node, "dc");
    if (name.empty()) continue;
    std::string owner = name == "@" ? zone_lower : fmt::format("{}.{}", to_lower_unicode(name), zone_lower);
    auto& types = index.names[std::move(owner)];
    for (const auto& value : directory::attr_octets(node, "dnsRecord")) {
      auto record = directory::record_decoder(value);
      if (!record) continue;
      if (std::find(types.begin(), types.end(), record->record_type) == types.end()) {
        types.push_back(std::move(record->record_type));
      }
    }
  }
}

asio::awaitable<DnsIndex> build_dns_index(Handle& handle, std::string base_dn) {
  const std::string containers[] = {
      fmt::format("CN=MicrosoftDNS,DC=DomainDnsZones,{}", base_dn),
      fmt::format("CN=MicrosoftDNS,DC=ForestDnsZones,{}", base_dn),
      fmt::format("CN=MicrosoftDNS,CN=System,{}", base_dn),
  };
  std::vector<std::pair<std::string, std::string>> zones;  // (lower-case name, DN)
  for (const auto& container : containers) {
    std::vector<std::string> attrs{"dc"};
    auto entries = co_await directory::search_entries(handle, container, Scope::OneLevel, directory::kDnsZonesFilter,
                                                      std::move(attrs));
    if (!entries) continue;
    for (auto& entry : *entries) {
      const std::string name = directory::first_attr(entry, "dc");
      if (name.empty() || name == "RootDNSServers" || name.front() == '.') continue;
      zones.emplace_back(to_lower_unicode(name), std::move(entry.dn));
    }
  }
  DnsIndex index;
  if (zones.empty()) {
    index.error = "No AD-integrated DNS zones found";
    co_return index;
  }
  for (const auto& [zone, dn] : zones) {
    std::vector<std::string> attrs{"dc", "dnsRecord"};
    auto nodes = co_await directory::search_entries(
        handle, dn, Scope::OneLevel, directory::kLiveDnsNodesFilter, std::move(attrs));
    if (!nodes) continue;
    index_zone_nodes(index, zone, *nodes);
  }
  co_return index;
}

namespace {

// The check as it ran, or, when the directory connection had ended by then (`lost` names the
// failure), the check not judged: past the end the client sends nothing, so whatever the check
// made of its failed requests says nothing of the directory.
HealthCheck unless_lost(HealthCheck check, const std::optional<std::string>& lost) {
  if (!lost) return check;
  return connection_lost(std::move(check), *lost);
}

// A check that reads the directory itself, judged by whether the connection has ended by the
// time it finished (asked here, after the check, whatever the order of the caller's arguments).
HealthCheck unless_ended(HealthCheck check, const Handle& handle) { return unless_lost(std::move(check), handle.ended()); }

}  // namespace

asio::awaitable<HealthReport> run_health_checks(directory::DirectoryConnection conn, std::string ldap_url,
                                                std::chrono::steady_clock::time_point started) {
  Handle& handle = conn.handle;
  HealthContext ctx;
  ctx.base_dn = conn.base_dn;
  ctx.ldap_url = std::move(ldap_url);
  ctx.probe_timeout = handle.limits().probe_timeout;
  ctx.root_dse = co_await read_root_dse(handle);
  ctx.root_dse_read_at = unix_now();
  // The root DSE, once read, stays good evidence whatever happens to the connection later; a
  // failed read counts as the connection's end when the connection had ended by then.
  const std::optional<std::string> root_dse_lost = ctx.root_dse ? std::nullopt : handle.ended();
  ctx.config_nc = config_nc_from(ctx.root_dse, ctx.base_dn);
  ctx.dcs = co_await discover_dcs(handle, ctx.config_nc);
  const std::optional<std::string> dcs_lost = handle.ended();
  ctx.dns = co_await build_dns_index(handle, ctx.base_dn);
  const std::optional<std::string> dns_lost = handle.ended();
  ctx.domain = directory::dn_to_domain(ctx.base_dn);

  // Checks 1, 2, 5 and 6 judge what discovery read, and stand when it was read in full before
  // the connection ended; the LDAPS check opens a socket of its own. Every other check reads
  // the directory itself and is not judged once the connection has ended.
  std::vector<HealthCheck> checks;
  checks.reserve(14);
  checks.push_back(unless_lost(clock_skew(ctx), root_dse_lost));
  checks.push_back(unless_lost(dc_inventory(ctx), dcs_lost));
  checks.push_back(unless_ended(co_await fsmo_roles(handle, ctx), handle));
  checks.push_back(unless_ended(co_await replication(handle, ctx), handle));
  checks.push_back(unless_lost(dns_srv(ctx), dns_lost));
  checks.push_back(unless_lost(functional_levels(ctx), root_dse_lost));
  checks.push_back(co_await ldaps(ctx));
  checks.push_back(unless_ended(co_await password_policy(handle, ctx), handle));
  checks.push_back(unless_ended(co_await machine_account_quota(handle, ctx), handle));
  checks.push_back(unless_ended(co_await anonymous_bind(handle, ctx), handle));
  checks.push_back(unless_ended(co_await delegation(handle, ctx), handle));
  checks.push_back(unless_ended(co_await privileged_groups(handle, ctx), handle));
  checks.push_back(unless_ended(co_await stale_computers(handle, ctx), handle));
  checks.push_back(unless_ended(co_await password_hygiene(handle, ctx), handle));

  HealthReport report;
  report.domain = ctx.domain;
  report.base_dn = conn.base_dn;
  report.checks = std::move(checks);
  report = count_statuses(std::move(report));
  report.elapsed_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  co_return report;
}

}  // namespace dorvane::health
