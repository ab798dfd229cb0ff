/*
 * Produces four check results, two from the health context alone and two by reading more entries
 * over the handle, one after another. The clock path turns the currentTime text into Unix seconds
 * with its own calendar arithmetic and compares them with the time noted just after the root DSE
 * was read. The inventory judges the list of controllers found earlier. The role and replication
 * checks each walk a fixed table of DNs, add a detail line per row, and collect the labels of
 * failing rows, from which the final status and summary are made.
 */
#include "health/domain_checks.hpp"

#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "directory/ad_constants.hpp"
#include "directory/dn.hpp"
#include "directory/lookups.hpp"

namespace dorvane::health {

namespace {

constexpr std::string_view kClockId = "clock_skew";
constexpr std::string_view kInventoryId = "dc_inventory";
constexpr std::string_view kFsmoId = "fsmo_roles";
constexpr std::string_view kReplicationId = "replication";

// Does no checking itself: the caller passes slices of two or four characters from a run already
// known to be digits, so overflow cannot occur.
int64_t digits_value(std::string_view digits) {
  int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

// Counts in years that start in March, so the leap day falls at the end, and in eras of 400 years,
// which all have 146097 days. For 1970-01-01 the year becomes 1969, era is 4, yoe 369, doy 306 and
// doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first: year -1 gives era -1 and
  // yoe 399, not era 0 and yoe -1.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;                                        // [0, 399]
  // The fraction yields the days before a month counted from March: April is month 1, and (153 +
  // 2) / 5 gives March's 31 days.
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                   // [0, 146096]
  return era * 146097 + doe - 719468;
}

std::optional<int64_t> parse_generalized_time(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  // Fourteen leading digits make every slice below exist and contain nothing but digits. A text
  // without seconds, such as 202402291200Z, has 12 and is refused.
  if (n < 14) return std::nullopt;
  const int64_t year = digits_value(text.substr(0, 4));
  const int64_t month = digits_value(text.substr(4, 2));
  const int64_t day = digits_value(text.substr(6, 2));
  const int64_t hour = digits_value(text.substr(8, 2));
  const int64_t minute = digits_value(text.substr(10, 2));
  const int64_t second = digits_value(text.substr(12, 2));
  // 20240229120000.0Z gives day 19782 and, with 12 hours added, 1709208000. An out-of-range field
  // carries over rather than failing, so second 60 lands in the next minute.
  return days_from_civil(year, month, day) * directory::kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

HealthCheck clock_skew_from(std::string_view current_time, int64_t now) {
  HealthCheck check = new_check(kClockId, "Time", "Clock skew");
  const auto dc_time = parse_generalized_time(current_time);
  if (!dc_time) return set_status(std::move(check), kStatusSkip, fmt::format("Unparseable currentTime: '{}'", current_time));
  const int64_t skew = std::llabs(*dc_time - now);
  check = push_detail(std::move(check), fmt::format("DC clock is {}s from this host's clock", skew));
  // Limits are inclusive and the higher one is tested first: 300 fails, 299 and 60 warn, 59
  // passes.
  if (skew >= kSkewFailSecs) {
    check = set_status(std::move(check), kStatusFail, fmt::format("{}s skew — past the 300s Kerberos limit", skew));
    return set_remediation(std::move(check),
                           "Sync both hosts to the same NTP source. Above 300s all Kerberos authentication fails.");
  }
  if (skew >= kSkewWarnSecs) {
    check = set_status(std::move(check), kStatusWarn,
                       fmt::format("{}s skew — drifting toward the 300s Kerberos limit", skew));
    return set_remediation(std::move(check), "Check NTP on the DC (Samba DCs should serve time to domain members).");
  }
  return set_status(std::move(check), kStatusPass, fmt::format("{}s skew", skew));
}

HealthCheck clock_skew(const HealthContext& ctx) {
  const Result<Entry>& root = ctx.root_dse;
  if (!root) {
    HealthCheck check = new_check(kClockId, "Time", "Clock skew");
    return set_status(std::move(check), kStatusSkip, fmt::format("Could not read rootDSE: {}", root.error()));
  }
  // The noted read time is used rather than the present, which would count the time spent since
  // the read as skew.
  return clock_skew_from(directory::first_attr(*root, "currentTime"), ctx.root_dse_read_at);
}

HealthCheck dc_inventory(const HealthContext& ctx) {
  HealthCheck check = new_check(kInventoryId, "Domain", "Domain controllers");
  const auto& dcs = ctx.dcs;
  const size_t n = dcs.size();
  if (n == 0) {
    check = set_status(std::move(check), kStatusFail, "No domain controllers found in the Sites container");
    return set_remediation(std::move(check),
                           "The configuration partition may be unreachable with the current bind account.");
  }
  size_t without_host = 0;
  for (const auto& dc : dcs) {
    if (dc.host.empty()) ++without_host;
    check = push_detail(std::move(check), fmt::format("{} — site {}, {}", dc.name, dc.site,
                                                      dc.host.empty() ? std::string_view("no dNSHostName") : dc.host));
  }
  // This comes before the single-controller case, so a lone DC without a host name gets the
  // warning about its name, not the one about redundancy.
  if (without_host > 0) {
    check = set_status(std::move(check), kStatusWarn,
                       fmt::format("{} {} found, {} without a dNSHostName", n, n == 1 ? "DC" : "DCs", without_host));
    return set_remediation(std::move(check), "A DC with no dNSHostName cannot be located by clients through DNS.");
  }
  if (n == 1) {
    check = set_status(std::move(check), kStatusWarn, "Single domain controller — no redundancy");
    return set_remediation(
        std::move(check),
        "A second DC removes the single point of failure. `samba-tool domain join` handles the provisioning.");
  }
  // The set counts each site once, so three controllers in two sites read as 3 DCs across 2 sites.
  // Its views point into the context's strings, which outlive it.
  std::set<std::string_view> sites;
  for (const auto& dc : dcs) sites.insert(dc.site);
  return set_status(std::move(check), kStatusPass,
                    fmt::format("{} across {}", count_noun(n, "DC", "DCs"), count_noun(sites.size(), "site", "sites")));
}

asio::awaitable<HealthCheck> fsmo_roles(Handle& handle, const HealthContext& ctx) {
  HealthCheck check = new_check(kFsmoId, "Domain", "FSMO role holders");
  struct Role {
    std::string_view label;
    std::string dn;
  };
  // The first two roles belong to the forest and sit below the configuration DN; the other three
  // belong to the domain, the PDC's on the domain's root entry itself.
  const Role roles[] = {
      {"Schema", fmt::format("CN=Schema,{}", ctx.config_nc)},
      {"Domain Naming", fmt::format("CN=Partitions,{}", ctx.config_nc)},
      {"PDC Emulator", ctx.base_dn},
      {"RID Master", fmt::format("CN=RID Manager$,CN=System,{}", ctx.base_dn)},
      {"Infrastructure", fmt::format("CN=Infrastructure,{}", ctx.base_dn)},
  };
  std::vector<std::string_view> problems;
  // One DC holding all five roles costs six reads instead of ten.
  std::map<std::string, bool> owner_exists;  // by owner DN: the roles usually share one owner
  for (const auto& role : roles) {
    std::vector<std::string> attrs{"fSMORoleOwner"};
    auto entry = co_await directory::read_entry(handle, role.dn, std::move(attrs));
    if (!entry) {
      problems.push_back(role.label);
      check = push_detail(std::move(check), fmt::format("{}: could not read owner ({})", role.label, entry.error()));
      continue;
    }
    const std::string owner = directory::first_attr(*entry, "fSMORoleOwner");
    if (owner.empty()) {
      problems.push_back(role.label);
      check = push_detail(std::move(check), fmt::format("{}: no owner set", role.label));
      continue;
    }
    // The owner is an nTDSDSA object whose parent is the server, so for CN=NTDS
    // Settings,CN=DC1,CN=Servers,... the second part gives DC1. A shorter DN leaves the name
    // empty.
    const auto parts = directory::dn_part_values(owner);
    const std::string holder = parts.size() >= 2 ? parts[1] : std::string();
    auto known = owner_exists.find(owner);
    if (known == owner_exists.end()) {
      // The result is used just for whether the read succeeded, so one attribute that every entry
      // has is enough.
      std::vector<std::string> owner_attrs{"objectClass"};
      auto owner_entry = co_await directory::read_entry(handle, owner, std::move(owner_attrs));
      known = owner_exists.emplace(owner, owner_entry.ok()).first;
    }
    if (known->second) {
      check = push_detail(std::move(check), fmt::format("{}: {}", role.label, holder));
    } else {
      problems.push_back(role.label);
      check = push_detail(std::move(check), fmt::format("{}: {} — owner object does not exist", role.label, holder));
    }
  }
  if (problems.empty()) co_return set_status(std::move(check), kStatusPass, "All five roles held by live DCs");
  check = set_status(std::move(check), kStatusFail,
                     fmt::format("{} unresolvable: {}", count_noun(problems.size(), "role", "roles"),
                                 fmt::join(problems, ", ")));
  co_return set_remediation(
      std::move(check),
      "Seizing an FSMO role is done with `samba-tool fsmo seize --role=<role>`, and only after confirming the old "
      "holder is permanently gone — seizing a role a live DC still holds splits the domain. Dorvane will not "
      "automate this.");
}

asio::awaitable<HealthCheck> replication(Handle& handle, const HealthContext& ctx) {
  HealthCheck check = new_check(kReplicationId, "Replication", "Replication partners");
  // A lone controller has no inbound partners by nature, which would otherwise look like a
  // failure.
  if (ctx.dcs.size() < 2) {
    co_return set_status(std::move(check), kStatusSkip, "Single domain controller — nothing to replicate with");
  }
  struct Partition {
    std::string_view label;
    std::string dn;
  };
  const Partition partitions[] = {
      {"Domain", ctx.base_dn},
      {"Configuration", ctx.config_nc},
      {"Schema", fmt::format("CN=Schema,{}", ctx.config_nc)},
  };
  std::vector<std::string_view> problems;
  // Kept apart from problems, since a failed read does not show that partners are missing.
  size_t unreadable = 0;
  for (const auto& p : partitions) {
    std::vector<std::string> attrs{"repsFrom"};
    auto entry = co_await directory::read_entry(handle, p.dn, std::move(attrs));
    if (!entry) {
      ++unreadable;
      check = push_detail(std::move(check), fmt::format("{}: could not read repsFrom ({})", p.label, entry.error()));
      continue;
    }
    const size_t count = directory::attr_octets(*entry, "repsFrom").size();
    if (count == 0) {
      problems.push_back(p.label);
      check = push_detail(std::move(check), fmt::format("{}: no inbound replication partners", p.label));
    } else {
      check = push_detail(std::move(check), fmt::format("{}: {} {}", p.label, count,
                                                        count == 1 ? "inbound partner" : "inbound partners"));
    }
  }
  // Nothing read is no evidence of partners: the check is not judged, and the lines say why.
  if (unreadable == std::size(partitions)) {
    co_return set_status(std::move(check), kStatusSkip, "Could not read repsFrom on any partition");
  }
  check = push_detail(std::move(check),
                      "Note: partner health and last-success times are not yet decoded — run `samba-tool drs "
                      "showrepl` for those.");
  if (problems.empty()) {
    co_return set_status(std::move(check), kStatusPass, "All three partitions have inbound replication partners");
  }
  check = set_status(std::move(check), kStatusFail,
                     fmt::format("No inbound replication for: {}", fmt::join(problems, ", ")));
  co_return set_remediation(
      std::move(check),
      "Check `samba-tool drs showrepl` on each DC. A partition with no partners will silently diverge.");
}

}  // namespace dorvane::health
