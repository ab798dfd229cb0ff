#pragma once
// How long the client waits for a directory server and how much of an answer it keeps, in one
// place. Every wait on a server has a deadline, and every search answer a bound, so that a
// server that accepts a connection and never answers, or answers without end, costs one page
// a clear failure and nothing more:
//   - opening a connection (host-name resolution, the TCP or Unix-socket connect, the TLS
//     handshake) has kConnectTimeout in all;
//   - each operation (bind, search, add, modify, delete, modify DN) has kOperationTimeout
//     from the moment it is queued to its final answer; when it passes, the operation fails
//     and the connection is dropped (the server may still answer it later);
//   - one search keeps at most kMaxSearchEntries entries and references, holding at most
//     kMaxSearchBytes of DNs, attribute names, values and referral URLs; past either bound the
//     search fails and the connection is dropped (the rest of the answer is still on its way).
//
// The values can be lowered through the environment for tests (DORVANE_LDAP_CONNECT_TIMEOUT_MS,
// DORVANE_LDAP_OPERATION_TIMEOUT_MS, DORVANE_LDAP_MAX_SEARCH_ENTRIES,
// DORVANE_LDAP_MAX_SEARCH_BYTES: positive decimal numbers; anything else is ignored), read once,
// when the first connection is made.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ldap/types.hpp"

namespace dorvane::ldap {

inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kOperationTimeout{60'000};
inline constexpr std::size_t kMaxSearchEntries = 500'000;
inline constexpr std::size_t kMaxSearchBytes = 256u * 1024 * 1024;

struct LdapLimits {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds operation_timeout = kOperationTimeout;
  std::size_t max_search_entries = kMaxSearchEntries;
  std::size_t max_search_bytes = kMaxSearchBytes;
};

// The limits in force: the constants above, or what the environment set.
LdapLimits ldap_limits();

// Replaces the limits in force (tests only; the environment is then no longer read).
void set_ldap_limits(const LdapLimits& limits);

// "10 s", or "250 ms" for a time that is not whole seconds.
std::string duration_text(std::chrono::milliseconds d);

// The failure texts of the deadlines.
std::string connect_timeout_text(std::chrono::milliseconds timeout);
std::string operation_timeout_text(std::chrono::milliseconds timeout);

// Counts one search answer as it arrives, against the limits in force when it began.
class SearchAnswerBound {
 public:
  SearchAnswerBound();

  // Count an entry or a reference; the failure text once the answer is past a bound.
  std::optional<std::string> add(const Entry& entry);
  std::optional<std::string> add(const std::vector<std::string>& reference_urls);

 private:
  std::optional<std::string> check();

  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace dorvane::ldap
