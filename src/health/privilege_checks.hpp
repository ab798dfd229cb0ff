#pragma once
// Checks 11 and 12 of the health report: accounts trusted for unconstrained delegation that are
// not domain controllers, and disabled accounts that still hold one of the four built-in
// privileged groups (directly or through nested groups), which the remove_disabled_privileged
// fix takes out again. The fix page runs the same finder before it previews and applies.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "health/context.hpp"
#include "health/report.hpp"

namespace dorvane::health {

// One removable membership: the group the account is a direct member of, and its name (the
// privileged group's own name, or the first RDN value of a nested group's DN).
struct Membership {
  std::string group_dn;
  std::string group_name;

  bool operator==(const Membership&) const = default;
};

// One disabled account found in at least one privileged group.
struct PrivilegedFinding {
  std::string dn;                   // as the directory returned it
  std::string name;                 // sAMAccountName, else the first RDN value of the DN
  std::vector<std::string> groups;  // the privileged groups it was found in, in table order
  std::vector<Membership> via;      // empty: held through the account's primary group
};

struct PrivilegedScan {
  std::vector<std::string> notes;  // one per privileged group found: how many members, how
  std::vector<PrivilegedFinding> findings;
  uint64_t members_seen = 0;         // member entries examined, over all groups
  bool nested_not_followed = false;  // some group fell back to its direct members
};

asio::awaitable<HealthCheck> delegation(Handle& handle, const HealthContext& ctx);
// The judgement of the delegation search (its entries, or its error text).
HealthCheck delegation_from(const Result<std::vector<Entry>>& flagged);

// The sAMAccountNames of the flagged entries that are not domain controllers, in order; an
// entry without a name is left out.
std::vector<std::string> non_dc_names(const std::vector<Entry>& flagged);

// The disabled members of the four privileged groups. Every failed request inside is absorbed:
// a group that cannot be found is passed over, a refused nested search falls back to the
// group's direct members, a member or nested group that cannot be read is passed over.
asio::awaitable<PrivilegedScan> find_disabled_privileged(Handle& handle, std::string base_dn);

asio::awaitable<HealthCheck> privileged_groups(Handle& handle, const HealthContext& ctx);
HealthCheck privileged_groups_from(const PrivilegedScan& scan);

// One target per membership of each finding; none when no finding has a membership.
std::optional<FixGroup> privileged_fix_group(const PrivilegedScan& scan);

}  // namespace dorvane::health
