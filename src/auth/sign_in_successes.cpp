#include "auth/sign_in_successes.hpp"

namespace dorvane::auth {

bool SignInSuccesses::known(const std::string& address, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto found = by_address_.find(address);
  if (found == by_address_.end()) return false;
  if (remembered(*found->second, now)) return true;
  forget(found->second);
  return false;
}

void SignInSuccesses::succeeded(const std::string& address, Clock::time_point now) {
  std::lock_guard lk(mu_);
  // Entries whose last success is too old to count are at the front: drop them as we pass.
  while (!entries_.empty() && !remembered(entries_.front(), now)) forget(entries_.begin());
  if (auto found = by_address_.find(address); found != by_address_.end()) {
    found->second->last_success = now;
    entries_.splice(entries_.end(), entries_, found->second);
    return;
  }
  if (max_ == 0) return;
  if (entries_.size() >= max_) forget(entries_.begin());
  entries_.push_back(Entry{address, now});
  auto it = std::prev(entries_.end());
  by_address_.emplace(it->address, it);
}

void SignInSuccesses::failed(const std::string& address) {
  std::lock_guard lk(mu_);
  if (auto found = by_address_.find(address); found != by_address_.end()) forget(found->second);
}

std::size_t SignInSuccesses::addresses() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void SignInSuccesses::forget(Entries::iterator it) {
  by_address_.erase(it->address);
  entries_.erase(it);
}

}  // namespace dorvane::auth
