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

SignInFailures::Verdict SignInFailures::check(const std::string& address, Clock::time_point now,
                                              std::uint32_t under_way) {
  std::lock_guard lk(mu_);
  auto* e = table_.find(address, now);
  // Without a failure remembered, no wait is due: fewer checks are ever under way at once for
  // one key than the failures allowed without a wait.
  if (e == nullptr) return {};
  Verdict v;
  v.recent_failure = true;
  Failures& f = e->value;
  const std::uint32_t counted = f.count + std::min(under_way, UINT32_MAX - f.count);
  auto until = std::max(e->last + wait_after(counted), f.held_until);
  if (now < until) {
    v.wait = until - now;
  } else if (counted >= kFailuresWithoutWait) {
    f.held_until = now + wait_after(counted + 1);
  }
  return v;
}

std::uint32_t SignInFailures::failed(const std::string& address, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto* e = table_.note(address, now);
  if (e == nullptr) return 0;
  if (e->value.count < UINT32_MAX) ++e->value.count;
  e->value.held_until = Clock::time_point();
  return e->value.count;
}

void SignInFailures::succeeded(const std::string& address) {
  std::lock_guard lk(mu_);
  table_.forget(address);
}

std::uint32_t SignInFailures::failures(const std::string& address, Clock::time_point now) const {
  std::lock_guard lk(mu_);
  const auto* e = table_.peek(address);
  if (e == nullptr || !table_.remembered(*e, now)) return 0;
  return e->value.count;
}

std::size_t SignInFailures::addresses() const {
  std::lock_guard lk(mu_);
  return table_.size();
}

}  // namespace dorvane::auth
