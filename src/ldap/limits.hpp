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
//   - one search keeps at most kMaxSearchEntries entries and references, and its answer may
//     take at most kMaxSearchBytes of memory once decoded (see memory_cost below: a value costs
//     its string object and its heap bytes, not only its bytes on the wire), counted while each
//     message is decoded, together with the raw bytes of a message too large for the
//     connection's standing read buffer; past either bound the search fails and the connection
//     is dropped (the rest of the answer is still on its way). The answers of the other
//     operations are decoded under the same memory bound;
//   - the LDAPS certificate probe (cert_probe.hpp) has kProbeTimeout in all for its TCP
//     connect and TLS handshake, however the server spreads its bytes over that time.
//
// The values can be lowered through the environment for tests (DORVANE_LDAP_CONNECT_TIMEOUT_MS,
// DORVANE_LDAP_OPERATION_TIMEOUT_MS, DORVANE_LDAP_MAX_SEARCH_ENTRIES,
// DORVANE_LDAP_MAX_SEARCH_BYTES, DORVANE_LDAP_PROBE_TIMEOUT_MS: positive decimal numbers;
// anything else is ignored), read once, when the first connection is made.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "ldap/types.hpp"

namespace dorvane::ldap {

inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kOperationTimeout{60'000};
inline constexpr std::size_t kMaxSearchEntries = 500'000;
inline constexpr std::size_t kMaxSearchBytes = 256u * 1024 * 1024;
inline constexpr std::chrono::milliseconds kProbeTimeout{5'000};

struct LdapLimits {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds operation_timeout = kOperationTimeout;
  std::size_t max_search_entries = kMaxSearchEntries;
  std::size_t max_search_bytes = kMaxSearchBytes;
  std::chrono::milliseconds probe_timeout = kProbeTimeout;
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

// What the decoded form of an answer costs in memory, as libstdc++ and glibc's allocator lay it
// out on x86-64. An empty value is two bytes on the wire and a 32-byte std::string in a vector
// once decoded, so a bound on wire bytes alone would let one 60 MB message take a gigabyte.
namespace memory_cost {

// A std::string holds up to this many bytes inside its own object.
inline constexpr std::size_t kInlineString = 15;

// The heap taken by an allocation of n bytes: a chunk of n plus its 8-byte header, in steps of
// 16 bytes, 32 at least; nothing for n == 0.
constexpr std::size_t allocation(std::size_t n) {
  if (n == 0) return 0;
  const std::size_t chunk = (n + 8 + 15) & ~std::size_t{15};
  return chunk < 32 ? 32 : chunk;
}

// The heap bytes of a string of n bytes, beyond its object (which sits in an array slot).
constexpr std::size_t string_heap(std::size_t n) { return n <= kInlineString ? 0 : allocation(n + 1); }

// An array of n slots of T, as a vector reserved for exactly n elements holds them.
template <class T>
constexpr std::size_t array(std::size_t n) {
  return allocation(n * sizeof(T));
}

// The place of one entry or reference in the answer's list: its slot, and as much again that a
// growing vector may hold unused.
inline constexpr std::size_t kAnswerSlot = 2 * sizeof(Entry);

}  // namespace memory_cost

// Counts one operation's answer as it arrives, against the limits in force when it began: the
// entries and references it keeps and what they cost in memory.
class AnswerBound {
 public:
  AnswerBound();

  // What decoding one more message may still allocate while `besides` bytes are held for it
  // (its raw bytes, its place in the answer's list); 0 when even those do not fit.
  std::size_t room(std::size_t besides) const {
    return bytes_ + besides < max_bytes_ ? max_bytes_ - bytes_ - besides : 0;
  }

  // Counts an entry or a reference that costs `bytes` in memory; the failure text once the
  // answer is past a bound.
  std::optional<std::string> add(std::size_t bytes);

  // The failure text of an answer that would go past the memory bound: "search answer too
  // large: ..." for a search, "answer too large: ..." for the other operations.
  std::string too_large_text(bool search) const;

 private:
  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace dorvane::ldap
