/*
 * Guards one table of addresses with a single mutex, held through each table call, so a lookup
 * never meets a half-made change.
 */
#include "auth/sign_in_successes.hpp"

namespace dorvane::auth {

bool SignInSuccesses::known(const std::string& address, Clock::time_point now) {
  std::lock_guard lk(mu_);
  return table_.find(address, now) != nullptr;
}

void SignInSuccesses::succeeded(const std::string& address, Clock::time_point now) {
  std::lock_guard lk(mu_);
  table_.note(address, now);
}

void SignInSuccesses::failed(const std::string& address) {
  std::lock_guard lk(mu_);
  // From here on known gives false until the address succeeds again.
  table_.forget(address);
}

std::size_t SignInSuccesses::addresses() const {
  std::lock_guard lk(mu_);
  return table_.size();
}

}  // namespace dorvane::auth
