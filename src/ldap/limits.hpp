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
//   - the decoded answers of all searches under way in the process may take at most
//     kMaxAnswerBytesInAll together, those of one server half of it, and where a bound is full
//     the first answer that finds it so waits up to kMaxWaitForRoom for room (the answer budget,
//     answer_budget.hpp);
//   - the LDAPS certificate probe (cert_probe.hpp) has kProbeTimeout in all for its TCP
//     connect and TLS handshake, however the server spreads its bytes over that time.
//
// The values can be lowered through the environment for tests (DORVANE_LDAP_CONNECT_TIMEOUT_MS,
// DORVANE_LDAP_OPERATION_TIMEOUT_MS, DORVANE_LDAP_MAX_SEARCH_ENTRIES,
// DORVANE_LDAP_MAX_SEARCH_BYTES, DORVANE_LDAP_PROBE_TIMEOUT_MS,
// DORVANE_LDAP_MAX_ANSWER_BYTES_IN_ALL, DORVANE_LDAP_MAX_WAIT_FOR_ROOM_MS: positive decimal numbers;
// anything else is ignored), read once at start-up (limits_from_environment); the limits then go
// with the answer budget (answer_budget.hpp) to every connection opened with it, and a test
// makes a budget of its own limits.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ldap/types.hpp"

namespace dorvane::ldap {

inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kOperationTimeout{60'000};
inline constexpr std::size_t kMaxSearchEntries = 500'000;
inline constexpr std::size_t kMaxSearchBytes = 256u * 1024 * 1024;
inline constexpr std::chrono::milliseconds kProbeTimeout{5'000};
inline constexpr std::size_t kMaxAnswerBytesInAll = 512u * 1024 * 1024;
inline constexpr std::chrono::milliseconds kMaxWaitForRoom{3'000};

struct LdapLimits {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds operation_timeout = kOperationTimeout;
  std::size_t max_search_entries = kMaxSearchEntries;
  std::size_t max_search_bytes = kMaxSearchBytes;
  std::chrono::milliseconds probe_timeout = kProbeTimeout;
  std::size_t max_answer_bytes_in_all = kMaxAnswerBytesInAll;
  std::chrono::milliseconds max_wait_for_room = kMaxWaitForRoom;
};

// The constants above, or what the environment sets.
LdapLimits limits_from_environment();

// "10 s", or "250 ms" for a time that is not whole seconds.
std::string duration_text(std::chrono::milliseconds d);

// What the operations of a connection abandoned by its caller fail with (client.hpp).
inline constexpr std::string_view kAbandonedText = "abandoned: its caller has gone";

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

// One answer's own counts against its own bounds: the entries and references it keeps
// (max_search_entries) and what they cost in memory (max_search_bytes). What it holds of the
// answers under way in all is the answer budget's (AnswerBudget::Answer).
class AnswerCount {
 public:
  explicit AnswerCount(const LdapLimits& limits)
      : max_entries_(limits.max_search_entries), max_bytes_(limits.max_search_bytes) {}

  // What is left of the answer's own memory bound while `besides` bytes are held beside it.
  std::size_t room(std::size_t besides) const {
    return bytes_ + besides < max_bytes_ ? max_bytes_ - bytes_ - besides : 0;
  }
  // Counts one entry or reference that costs `bytes`; take_back() uncounts it.
  void add(std::size_t bytes) { ++entries_, bytes_ += bytes; }
  void take_back(std::size_t bytes) { --entries_, bytes_ -= bytes; }
  bool past_entries() const { return entries_ > max_entries_; }
  bool past_bytes() const { return bytes_ > max_bytes_; }
  std::size_t max_bytes() const { return max_bytes_; }

  // "search answer too large: more than {n} entries and references".
  std::string entries_text() const;
  // "search answer too large: more than {bytes}", "answer too large: ..." for the other
  // operations.
  std::string too_large_text(bool search) const;

 private:
  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
};

// "1 MiB", or "4000 bytes" for a size that is not whole mebibytes.
std::string size_text(std::size_t bytes);

}  // namespace dorvane::ldap
