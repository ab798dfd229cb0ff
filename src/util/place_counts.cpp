/*
 * Counts the places held per key under one mutex, refusing a key that has reached its share.
 * Entries are erased at zero, so the table size equals the number of keys holding places.
 */
#include "util/place_counts.hpp"

namespace dorvane {

bool PlaceCounts::take(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = held_.try_emplace(key, 0).first;
  if (it->second >= per_key_) {
    if (it->second == 0) held_.erase(it);  // a share of none keeps no entry either
    return false;
  }
  ++it->second;
  return true;
}

void PlaceCounts::give_back(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = held_.find(key);
  // An unknown key is ignored, so the count never drops below zero.
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

std::size_t PlaceCounts::held(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = held_.find(key);
  return it == held_.end() ? 0 : it->second;
}

std::size_t PlaceCounts::keys() const {
  std::lock_guard lk(mu_);
  return held_.size();
}

}  // namespace dorvane
