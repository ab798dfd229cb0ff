#pragma once
// Where a change may reach: the domain partition. A forest root domain holds the
// configuration, schema and DNS application partitions below its own base DN, so a DN taken
// from a request must lie at or below the base DN and in none of those.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "directory/connection.hpp"
#include "directory/ldap.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

// Whether `dn` lies in the domain partition of `base_dn`: at or below the base DN, and at or
// below none of the `naming_contexts` that lie below the base DN (a naming context equal to the
// base DN, or above it, holds no entry of the domain partition). DNs compare as
// dn_compare_parts reads them; a DN, base DN or naming context it cannot read counts as
// outside, since nothing can be told about it.
bool in_domain_partition(std::string_view dn, std::string_view base_dn, const std::vector<std::string>& naming_contexts);

// The root DSE's `namingContexts`: every naming context the DC holds. Failures: the root DSE
// search's own text, or "Could not determine naming contexts from server" when it lists none.
asio::awaitable<Result<std::vector<std::string>>> read_naming_contexts(Handle& handle);

// Lets a change go on only when `dn` lies in the connection's domain partition (the naming
// contexts read once here). Otherwise "{prefix}'{dn}' is not in the domain partition"; a failed
// read of the naming contexts gives its own text.
asio::awaitable<Status> domain_partition_check(DirectoryConnection& conn, std::string dn, std::string_view prefix);

}  // namespace dorvane::directory
