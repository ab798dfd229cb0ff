#pragma once
// Client addresses that signed in successfully not long ago. Their password checks go ahead of
// everyone else's, so that once an administrator has signed in from an address, a crowd of new
// addresses guessing passwords never delays that address's next sign-ins (its very first one
// still queues with theirs).
//
// An address is remembered for 24 hours after its last success, and forgotten at the failure
// that makes it wait (its 5th, sign_in_failures.hpp), not at its first: an administrator's typo
// does not send it behind every crowd, and a client that does not know the password still
// cannot stay ahead of the others. Behind a trusted proxy the address is the client's
// (web/trusted_proxies.hpp).
//
// The table holds at most a fixed number of addresses. A new address past that makes room by
// forgetting the one whose last success is the oldest, so a full table never refuses anyone;
// each call takes constant time (amortised). The bound is stated in the README, Limits at a
// glance.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "auth/recent_addresses.hpp"

namespace dorvane::auth {

// How long a success is remembered.
inline constexpr std::chrono::hours kSuccessMemory{24};
inline constexpr std::size_t kMaxSucceedingAddresses = 65536;

class SignInSuccesses {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SignInSuccesses(std::size_t max_addresses = kMaxSucceedingAddresses) : table_(max_addresses, kSuccessMemory) {}
  SignInSuccesses(const SignInSuccesses&) = delete;
  SignInSuccesses& operator=(const SignInSuccesses&) = delete;

  // Whether the address signed in within kSuccessMemory before `now`.
  bool known(const std::string& address, Clock::time_point now);
  // A successful sign-in of the address at `now`.
  void succeeded(const std::string& address, Clock::time_point now);
  // The address failed often enough to wait: it is forgotten.
  void failed(const std::string& address);

  std::size_t addresses() const;

 private:
  struct Nothing {};

  mutable std::mutex mu_;
  RecentAddresses<Nothing> table_;  // by last success
};

}  // namespace dorvane::auth
