/*
 * Looks an address up before noting it, so a retry keeps its first time until done forgets it or
 * the table lets it go.
 */
#include "auth/sign_in_turns.hpp"

namespace dorvane::auth {

std::uint64_t SignInTurns::turn(const std::string& address, Clock::time_point now) {
  std::lock_guard lk(mu_);
  const auto* e = table_.find(address, now);
  if (e == nullptr) e = table_.note(address, now);
  // Without an entry the address still gets a turn, ordered by this attempt.
  Clock::time_point first = e == nullptr ? now : e->last;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(first.time_since_epoch()).count());
}

void SignInTurns::done(const std::string& address) {
  std::lock_guard lk(mu_);
  table_.forget(address);
}

std::size_t SignInTurns::addresses() const {
  std::lock_guard lk(mu_);
  return table_.size();
}

}  // namespace dorvane::auth
