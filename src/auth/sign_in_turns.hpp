#pragma once
// The turn of each client address in the queue of addresses without a recent failure: the time
// of its first sign-in attempt, kept across its retries, so that the queue can take the oldest
// first by when each address first asked. A crowd whose every attempt comes from an address
// never used before then lines up behind a newcomer who retries after "busy", instead of
// burying it under every later attempt: the retry comes back with the turn it had.
//
// A turn is remembered for kTurnMemory after that first attempt. The table holds at most a
// fixed number of addresses; a new one past that forgets the oldest, so it never refuses
// anyone; each call takes constant time (amortised). The bound is stated in the README, Limits
// at a glance.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "auth/recent_addresses.hpp"

namespace dorvane::auth {

inline constexpr std::chrono::minutes kTurnMemory{10};
inline constexpr std::size_t kMaxTurns = 65536;

class SignInTurns {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SignInTurns(std::size_t max_addresses = kMaxTurns) : table_(max_addresses, kTurnMemory) {}
  SignInTurns(const SignInTurns&) = delete;
  SignInTurns& operator=(const SignInTurns&) = delete;

  // The address's turn: the time of its first attempt within kTurnMemory, `now` for a new one;
  // as a number that orders the queue (nanoseconds of the steady clock).
  std::uint64_t turn(const std::string& address, Clock::time_point now);
  // The address's check has been made (it failed or succeeded): its next attempt queues anew.
  void done(const std::string& address);

  std::size_t addresses() const;

 private:
  struct Nothing {};

  mutable std::mutex mu_;
  RecentAddresses<Nothing> table_;  // by first attempt
};

}  // namespace dorvane::auth
