#include "auth/sign_in_failures.hpp"

#include <algorithm>

namespace dorvane::auth {

std::chrono::seconds wait_after(std::uint32_t failures) {
  if (failures <= kFailuresWithoutWait) return std::chrono::seconds(0);
  std::uint32_t doublings = failures - kFailuresWithoutWait - 1;
  // 2^6 s is past the longest wait already; shifting further would overflow.
  if (doublings >= 6) return kLongestWait;
  return std::min(kLongestWait, kFirstWait * (std::int64_t{1} << doublings));
}

SignInFailures::Verdict SignInFailures::check(const std::string& address, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto found = by_address_.find(address);
  if (found == by_address_.end()) return {};
  Entry& e = *found->second;
  if (!remembered(e, now)) {
    forget(found->second);
    return {};
  }
  Verdict v;
  v.recent_failure = true;
  auto until = std::max(e.last_failure + wait_after(e.failures), e.held_until);
  if (now < until) {
    v.wait = until - now;
  } else if (e.failures >= kFailuresWithoutWait) {
    e.held_until = now + wait_after(e.failures + 1);
  }
  return v;
}

void SignInFailures::failed(const std::string& address, Clock::time_point now) {
  std::lock_guard lk(mu_);
  // Entries whose last failure is too old to count are at the front: drop them as we pass.
  while (!entries_.empty() && !remembered(entries_.front(), now)) forget(entries_.begin());
  if (auto found = by_address_.find(address); found != by_address_.end()) {
    Entry& e = *found->second;
    if (e.failures < UINT32_MAX) ++e.failures;
    e.last_failure = now;
    e.held_until = Clock::time_point();
    entries_.splice(entries_.end(), entries_, found->second);
    return;
  }
  if (max_ == 0) return;
  if (entries_.size() >= max_) forget(entries_.begin());
  entries_.push_back(Entry{address, 1, now, Clock::time_point()});
  auto it = std::prev(entries_.end());
  by_address_.emplace(it->address, it);
}

void SignInFailures::succeeded(const std::string& address) {
  std::lock_guard lk(mu_);
  if (auto found = by_address_.find(address); found != by_address_.end()) forget(found->second);
}

std::uint32_t SignInFailures::failures(const std::string& address, Clock::time_point now) const {
  std::lock_guard lk(mu_);
  auto found = by_address_.find(address);
  if (found == by_address_.end() || !remembered(*found->second, now)) return 0;
  return found->second->failures;
}

std::size_t SignInFailures::addresses() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void SignInFailures::forget(Entries::iterator it) {
  by_address_.erase(it->address);
  entries_.erase(it);
}

}  // namespace dorvane::auth
