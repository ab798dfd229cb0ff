#pragma once
// Base reads of many entries over one connection, several under way at once: a walk that must
// read a few thousand entries waits for the directory's work, not for one round trip after the
// other. The answers keep the order of the DNs asked for.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "directory/ldap.hpp"
#include "util/result.hpp"

namespace dorvane::directory {

// How many reads of one walk are under way at once on its connection: enough to keep the
// directory busy while answers travel, few enough that one page never floods a DC.
inline constexpr std::size_t kReadsUnderWay = 32;

// read_entry of each DN with the same attributes, at most `under_way` at a time; one answer
// per DN, in the order given (each the entry, or its read's failure text). Every read has the
// client's own deadline, so the whole waits at most as long as its slowest read.
asio::awaitable<std::vector<Result<Entry>>> read_entries(Handle& handle, const std::vector<std::string>& dns,
                                                         const std::vector<std::string>& attrs,
                                                         std::size_t under_way = kReadsUnderWay);

}  // namespace dorvane::directory
