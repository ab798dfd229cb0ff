#include "auth/sign_in_limits.hpp"

namespace dorvane::auth {

std::optional<SignInPlaces::Place> SignInPlaces::take(const std::string& address) {
  std::lock_guard lk(mu_);
  auto it = held_.try_emplace(address, 0).first;
  if (it->second >= per_address_) {
    if (it->second == 0) held_.erase(it);  // a share of none keeps no entry either
    return std::nullopt;
  }
  ++it->second;
  return std::optional<Place>(std::in_place, this, address);
}

void SignInPlaces::give_back(const std::string& address) {
  std::lock_guard lk(mu_);
  auto it = held_.find(address);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

std::size_t SignInPlaces::held(const std::string& address) const {
  std::lock_guard lk(mu_);
  auto it = held_.find(address);
  return it == held_.end() ? 0 : it->second;
}

std::size_t SignInPlaces::addresses() const {
  std::lock_guard lk(mu_);
  return held_.size();
}

}  // namespace dorvane::auth
