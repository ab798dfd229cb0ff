/*
 * Judges two parts of the health report from data the run has already gathered. For DNS, the names
 * the domain needs are derived from its own name and its controllers, each is looked up in the
 * index of stored names, and the misses are split: critical ones fail the check, optional ones
 * only warn. For functional levels, the domain and forest values in the root DSE are held against
 * the minimum. Where the index or the root DSE could not be read, the check is skipped, since
 * missing input proves nothing about the domain.
 */
#include "health/dns_level_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.hpp"

namespace dorvane::health {

namespace {

constexpr std::string_view kDnsId = "dns_srv";
constexpr std::string_view kLevelsId = "functional_levels";

// The comparison is exact, so the index has to spell types in the same capitals as the expected
// records.
bool has_type(const std::vector<std::string>& types, std::string_view type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace

std::vector<ExpectedRecord> expected_records(std::string_view domain, const std::vector<DcInfo>& dcs) {
  struct Service {
    std::string_view pattern;
    bool critical;
  };
  // Each pattern takes the domain at its one placeholder. They are formatted at run time, so the
  // compiler does not check them, and a second placeholder would make fmt throw.
  static constexpr Service kServices[] = {
      {"_ldap._tcp.{}", true},           {"_ldap._tcp.dc._msdcs.{}", true}, {"_kerberos._tcp.{}", true},
      {"_kerberos._udp.{}", true},       {"_kerberos._tcp.dc._msdcs.{}", false}, {"_kpasswd._tcp.{}", true},
      {"_kpasswd._udp.{}", false},       {"_gc._tcp.{}", false},            {"_ldap._tcp.gc._msdcs.{}", false},
  };
  std::vector<ExpectedRecord> out;
  out.reserve(std::size(kServices) + 2 * dcs.size());
  for (const auto& s : kServices) {
    out.push_back(ExpectedRecord{fmt::format(fmt::runtime(s.pattern), domain), "SRV", s.critical});
  }
  for (const auto& dc : dcs) {
    // A controller without a host name adds no A record here; the inventory check reports that gap
    // instead.
    if (!dc.host.empty()) out.push_back(ExpectedRecord{to_lower_unicode(dc.host), "A", true});
    if (!dc.guid.empty()) out.push_back(ExpectedRecord{fmt::format("{}._msdcs.{}", dc.guid, domain), "CNAME", false});
  }
  return out;
}

HealthCheck dns_srv(const HealthContext& ctx) {
  HealthCheck check = new_check(kDnsId, "DNS", "Service location records");
  // An index with an error has no names, so going on would report every record as missing.
  if (ctx.dns.error) {
    return set_status(std::move(check), kStatusSkip, fmt::format("DNS zones unreadable: {}", *ctx.dns.error));
  }
  const auto expected = expected_records(ctx.domain, ctx.dcs);
  std::vector<std::string> critical;
  std::vector<std::string> optional;
  for (const auto& rec : expected) {
    bool present = false;
    // Index keys are lower-case, while the domain in a name may not be; the original spelling is
    // kept for the messages.
    if (auto it = ctx.dns.names.find(to_lower_unicode(rec.name)); it != ctx.dns.names.end()) {
      // An IPv6-only host has just an AAAA record, which satisfies the expected A. A name stored
      // only with other types still counts as missing.
      present = has_type(it->second, rec.record_type) || (rec.record_type == "A" && has_type(it->second, "AAAA"));
    }
    if (present) continue;
    (rec.critical ? critical : optional).push_back(fmt::format("{} ({})", rec.name, rec.record_type));
  }
  check = push_detail(std::move(check), fmt::format("Checked {} names against {} names present in AD-integrated DNS",
                                                    expected.size(), ctx.dns.names.size()));
  for (auto& line : critical) check = push_detail(std::move(check), fmt::format("MISSING (critical): {}", line));
  for (auto& line : optional) check = push_detail(std::move(check), fmt::format("missing: {}", line));
  // Critical misses decide first. With 2 critical and 3 optional names absent, the summary says 2
  // critical records missing, and the other 3 appear just in the detail lines.
  if (!critical.empty()) {
    check = set_status(std::move(check), kStatusFail,
                       fmt::format("{} missing", count_noun(critical.size(), "critical record", "critical records")));
    return set_remediation(std::move(check),
                           "Restart the `samba` service to have the DC re-register its records, or add them by hand "
                           "under DNS Management. `samba_dnsupdate --verbose` on the DC shows exactly which updates "
                           "fail.");
  }
  if (!optional.empty()) {
    check = set_status(std::move(check), kStatusWarn,
                       fmt::format("{} missing", count_noun(optional.size(), "optional record", "optional records")));
    return set_remediation(std::move(check),
                           "Global-catalog and kpasswd records are only needed if you use those services, but their "
                           "absence usually means dynamic registration is partly broken.");
  }
  return set_status(std::move(check), kStatusPass, "All expected SRV, host and GUID records present");
}

std::string_view functional_level_name(int64_t level) {
  // The sign is tested before the cast, which would turn -1 into a huge index.
  if (level < 0 || level >= static_cast<int64_t>(directory::kFunctionalLevelNames.size())) return "unknown";
  return directory::kFunctionalLevelNames[static_cast<size_t>(level)];
}

HealthCheck functional_levels_from(const Entry& root_dse) {
  HealthCheck check = new_check(kLevelsId, "Domain", "Functional levels");
  const int64_t domain = directory::attr_i64(root_dse, "domainFunctionality");
  const int64_t forest = directory::attr_i64(root_dse, "forestFunctionality");
  const int64_t dc = directory::attr_i64(root_dse, "domainControllerFunctionality");
  check = push_detail(std::move(check), fmt::format("Domain: {} ({})", functional_level_name(domain), domain));
  check = push_detail(std::move(check), fmt::format("Forest: {} ({})", functional_level_name(forest), forest));
  check = push_detail(std::move(check), fmt::format("DC: {} ({})", functional_level_name(dc), dc));
  // Both levels must reach the minimum; the DC's own level is listed but does not affect the
  // status.
  if (domain >= kMinFunctionalLevel && forest >= kMinFunctionalLevel) {
    return set_status(std::move(check), kStatusPass,
                      fmt::format("Domain and forest at {} or better", functional_level_name(kMinFunctionalLevel)));
  }
  // This text and the remediation spell out 2008 R2, so they have to change together with
  // kMinFunctionalLevel.
  check = set_status(std::move(check), kStatusWarn,
                     fmt::format("Domain at {}, forest at {} — below 2008 R2", functional_level_name(domain),
                                 functional_level_name(forest)));
  return set_remediation(std::move(check),
                         "Raising to 2008 R2 enables AES Kerberos and the Managed Service Account features Samba "
                         "supports. Requires all DCs to support the target level.");
}

HealthCheck functional_levels(const HealthContext& ctx) {
  const Result<Entry>& root = ctx.root_dse;
  if (!root) {
    HealthCheck check = new_check(kLevelsId, "Domain", "Functional levels");
    return set_status(std::move(check), kStatusSkip, fmt::format("Could not read rootDSE: {}", root.error()));
  }
  return functional_levels_from(*root);
}

}  // namespace dorvane::health
