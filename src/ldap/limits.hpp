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
//     kMaxAnswerBytesInAll together (answer_budget.hpp, answer_charge.hpp): each search takes its share while its
//     entries arrive and keeps it while its answer is held (by its connection, then by the page
//     made from it); a search whose share would take them past the bound fails as one past its
//     own bound does, so that many large pages at once cannot take more memory than a few; the
//     answers under way from one server (answer_share.hpp) take at most half of that bound, so
//     that one hostile or huge server cannot fail the pages of every other; where a bound is
//     full, the first answer that finds it so waits up to kMaxWaitForRoom for the others to be
//     refused and give room back (room_claim.hpp), so that of several large pages asked at once
//     the ones that fit are shown;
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

#include "ldap/answer_charge.hpp"
#include "ldap/room_claim.hpp"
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

class AnswerBudget;

// Counts one operation's answer as it arrives, against the limits of its budget: the entries
// and references it keeps and what they cost in memory, on its own and together with the
// answers under way in the whole budget (its charge).
class AnswerBound {
 public:
  // Counts in `budget`, and in `share` too when given (the share of the server the connection
  // reaches).
  explicit AnswerBound(std::shared_ptr<AnswerBudget> budget, std::shared_ptr<AnswerShare> share = nullptr);

  // What decoding one more message may still allocate while `besides` bytes are held for it
  // (its raw bytes, its place in the answer's list), within the answer's own bound and within
  // what is left of the process's; 0 when even those do not fit.
  std::size_t room(std::size_t besides);

  // Counts an entry or a reference that costs `bytes` in memory; the failure text once the
  // answer, or the answers under way in all, are past a bound.
  std::optional<std::string> add(std::size_t bytes);

  // The failure text of an answer that would go past a memory bound: "answers under way too
  // large: more than ... in all" when the last room asked for was short because of the other
  // answers under way, answers_from_server_text when because of the other answers of its
  // server; otherwise "search answer too large: ..." for a search and "answer too large: ..."
  // for the other operations.
  std::string too_large_text(bool search) const;

  // After room() or add() came short because of the other answers under way (in all, or of the
  // answer's server), and not of its own bounds: true when this answer waits for room rather
  // than failing. It then holds the full bound's claim (room_claim.hpp), which no other answer
  // holds, and other answers hold part of that bound besides this one and `own_elsewhere` (what
  // the answer's own connection keeps of answers it has delivered), so that room may come back;
  // and it has waited less than LdapLimits::max_wait_for_room (by the budget's clock) since it
  // first did.
  bool may_wait_for_room(std::size_t own_elsewhere);
  // When a wait for room that began gives up (by the budget's clock); none before one began.
  std::optional<std::chrono::steady_clock::time_point> wait_until() const;
  // Gives up the claim of may_wait_for_room, if held.
  void stop_waiting() noexcept { claim_.release(); }

  // The answer's share of the process's bound, to be held as long as the answer is.
  AnswerCharge take_charge() { return std::move(charge_); }

 private:
  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::size_t max_in_all_;
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
  enum class Short { Own, InAll, Share };
  Short short_of_ = Short::Own;  // which bound the last room or add was short of
  std::chrono::milliseconds max_wait_;
  std::shared_ptr<AnswerBudget> budget_;
  AnswerCharge charge_;
  std::uint64_t ticket_;
  RoomClaim claim_;
  std::optional<std::chrono::steady_clock::time_point> waiting_since_;
};

// "answers under way too large: more than {bound} in all".
std::string answers_in_all_text(std::size_t max_in_all);

// "answers under way from this server too large: more than {share} MiB", the share being
// share_of(max_in_all).
std::string answers_from_server_text(std::size_t max_in_all);

}  // namespace dorvane::ldap
