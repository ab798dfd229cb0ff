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

std::optional<RefusalReport> RefusalReports::count(Entry& e, Clock::time_point now) {
  ++e.refused_since;
  if (now - e.last_line < every_) return std::nullopt;
  RefusalReport r{e.address, e.refused_since, std::chrono::duration_cast<std::chrono::seconds>(now - e.last_line)};
  e.last_line = now;
  e.refused_since = 0;
  return r;
}

std::optional<RefusalReport> RefusalReports::note(const std::string& address, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (auto found = by_address_.find(address); found != by_address_.end()) {
    auto r = count(*found->second, now);
    // A line was written: the entry is now the one whose last line is newest.
    if (r) entries_.splice(entries_.end(), entries_, found->second);
    return r;
  }
  // A full table makes room only by forgetting the address whose last line is the oldest (at
  // the front), and only once that line is a whole period old; its refusals since then go
  // uncounted.
  if (entries_.size() >= max_ && !entries_.empty() && now - entries_.front().last_line >= every_) {
    by_address_.erase(entries_.front().address);
    entries_.pop_front();
  }
  if (entries_.size() < max_) {
    entries_.push_back(Entry{address, now, 0});
    by_address_.emplace(address, std::prev(entries_.end()));
    return RefusalReport{address, 1, std::chrono::seconds(0), true};
  }
  if (!others_) {
    others_ = Entry{std::string(), now, 0};
    return RefusalReport{std::string(), 1, std::chrono::seconds(0), true};
  }
  return count(*others_, now);
}

std::size_t RefusalReports::addresses() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace dorvane::auth
