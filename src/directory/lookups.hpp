#pragma once
// Finding directory objects by the names administrators use, reading one entry by its DN,
// and reading one entry's userAccountControl. The entry reader and the named filters and
// constants come with it.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "directory/ad_constants.hpp"
#include "directory/entry.hpp"
#include "directory/ldap.hpp"
#include "ldap/client.hpp"
#include "ldap/types.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

// One search done the way every directory read of the system is: all entries in the
// server's order, or a failure text. A client error gives its display text; a final result
// code other than 0 gives "LDAP operation result: ..." and drops the entries that came
// before it (a size-limit answer is a failure, not a partial list). Continuation references
// are not entries.
asio::awaitable<Result<std::vector<Entry>>> search_entries(Handle& handle, std::string base, Scope scope,
                                                           std::string filter, std::vector<std::string> attrs);

// A base-scope read of one entry; "{dn} not found" when the search succeeds without an entry.
// The root DSE is the empty DN.
asio::awaitable<Result<Entry>> read_entry(Handle& handle, std::string dn, std::vector<std::string> attrs);

// The DN of the first entry found below `base_dn` (subtree) by sAMAccountName (users,
// groups) or cn (computers). The name is escaped for the filter here, so callers pass it as
// typed; the not-found texts "User '{}' not found", "Group '{}' not found" and
// "Computer '{}' not found" carry it unescaped. A failed search gives its own text.
asio::awaitable<Result<std::string>> find_user_dn(Handle& handle, std::string base_dn, std::string name);
asio::awaitable<Result<std::string>> find_group_dn(Handle& handle, std::string base_dn, std::string name);
asio::awaitable<Result<std::string>> find_computer_dn(Handle& handle, std::string base_dn, std::string name);

// The DN of the one computer whose cn is `name`, for a change: a cn is unique only within its
// container, and a change must not fall on whichever of two namesakes the server lists first.
// More than one entry gives "More than one computer is named '{}'" (the name unescaped);
// otherwise as find_computer_dn.
asio::awaitable<Result<std::string>> find_only_computer_dn(Handle& handle, std::string base_dn, std::string name);

// Where a domain keeps its DNS zones, in the order they are looked at:
// "CN=MicrosoftDNS,DC=DomainDnsZones,{base}", "CN=MicrosoftDNS,CN=System,{base}" and
// "DC=DomainDnsZones,{base}".
std::vector<std::string> zone_containers(std::string_view base_dn);

// The DN of a dnsZone object named `zone`, looked for one level below each of the
// zone_containers in turn. A container that is missing (no such object, or a referral) holds no
// zone; when none holds it the result is "Zone '{}' not found", unless a search failed in
// another way (in transport, abandoned, refused): the look-up could not tell, and the first such
// failure's text is the result.
asio::awaitable<Result<std::string>> find_zone_dn(Handle& handle, std::string base_dn, std::string zone);

// The userAccountControl number of the entry at `dn`. A failed search gives its own text;
// no entry or a value that is not a number gives "Could not read userAccountControl of {dn}".
asio::awaitable<Result<int64_t>> read_user_account_control(Handle& handle, std::string dn);

}  // namespace dorvane::directory
