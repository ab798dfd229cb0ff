#pragma once
// Failed sign-ins per client address, and how long an address that keeps failing waits before
// its next password check.
//
// An address may fail a few times (a typo, a forgotten password); from its 5th failure on, it
// waits 1 s before its next check, then 2 s, 4 s ... at most 60 s, counted from its last
// failure. A sign-in inside the wait is refused before any work is done, so that a client
// guessing passwords costs almost nothing and gets few guesses. Once an address is that far,
// the check let through after a wait holds the next wait at once, as if it had failed: the
// address's other connections wait instead of being checked beside it, so one check per wait
// is all it gets. The count is forgotten once the
// address has gone 15 minutes without failing, and at its first success.
//
// The address is the client's: the socket's peer, or behind a trusted proxy the client that
// proxy names (web/trusted_proxies.hpp). A browser that brings a valid device cookie counts its
// failures in a table of its own, by the cookie's nonce, never on its address.
//
// The table holds at most a fixed number of addresses. A new address past that makes room by
// forgetting the one whose last failure is the oldest, so a full table never refuses anyone;
// each call takes constant time (amortised). The waits and the bound are stated in the README,
// Limits at a glance.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/recent_addresses.hpp"

namespace dorvane::auth {

// The failures that an address may make before it has to wait.
inline constexpr std::uint32_t kFailuresWithoutWait = 4;
inline constexpr std::chrono::seconds kFirstWait{1};
inline constexpr std::chrono::seconds kLongestWait{60};
// How long a failure is remembered.
inline constexpr std::chrono::minutes kFailureMemory{15};
inline constexpr std::size_t kMaxFailingAddresses = 65536;
// The same table keyed by the nonce of a device cookie (device_cookie.hpp) holds the failures of
// each browser that brings one, with the same waits and the same bound.
inline constexpr std::size_t kMaxFailingDevices = 65536;
inline constexpr std::string_view kTooManyFailedSignIns = "too many failed sign-ins from this address";

// The wait that follows the address's `failures`-th failure: none up to kFailuresWithoutWait,
// then kFirstWait doubling with each failure, at most kLongestWait.
std::chrono::seconds wait_after(std::uint32_t failures);

class SignInFailures {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SignInFailures(std::size_t max_addresses = kMaxFailingAddresses) : table_(max_addresses, kFailureMemory) {}
  SignInFailures(const SignInFailures&) = delete;
  SignInFailures& operator=(const SignInFailures&) = delete;

  struct Verdict {
    Clock::duration wait{0};      // above zero: refused, this long still to wait
    bool recent_failure = false;  // the address failed within kFailureMemory
  };

  // Whether the address may have its password checked at `now`. A check let through for an
  // address with kFailuresWithoutWait failures or more holds the wait that would follow one
  // more failure, until that check fails (the wait then runs from that failure) or succeeds.
  // `under_way` checks of the same key, let through and not yet decided, count as failures
  // already: a burst of checks at once gets no more of them than the key's failures leave.
  Verdict check(const std::string& address, Clock::time_point now, std::uint32_t under_way = 0);
  // A failed sign-in of the address at `now`; gives its failures remembered now, this one in.
  std::uint32_t failed(const std::string& address, Clock::time_point now);
  // A successful sign-in: the address's failures are forgotten.
  void succeeded(const std::string& address);

  // The address's failures remembered at `now`.
  std::uint32_t failures(const std::string& address, Clock::time_point now) const;
  std::size_t addresses() const;

 private:
  struct Failures {
    std::uint32_t count = 0;
    Clock::time_point held_until;  // a check let through holds the next wait until here
  };

  mutable std::mutex mu_;
  RecentAddresses<Failures> table_;  // by last failure
};

}  // namespace dorvane::auth
