#include "auth/session_pages.hpp"

namespace dorvane::auth {

class SessionPages::Place {
 public:
  Place(std::shared_ptr<SessionPages> owner, std::string session)
      : owner_(std::move(owner)), session_(std::move(session)) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { owner_->give_back(session_); }

 private:
  std::shared_ptr<SessionPages> owner_;
  std::string session_;
};

std::shared_ptr<void> SessionPages::take(const std::string& session) {
  {
    std::lock_guard lk(mu_);
    auto it = held_.try_emplace(session, 0).first;
    if (it->second >= per_session_) {
      if (it->second == 0) held_.erase(it);  // a share of none keeps no entry either
      return nullptr;
    }
    ++it->second;
  }
  return std::make_shared<Place>(shared_from_this(), session);
}

void SessionPages::give_back(const std::string& session) {
  std::lock_guard lk(mu_);
  auto it = held_.find(session);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

std::size_t SessionPages::held(const std::string& session) const {
  std::lock_guard lk(mu_);
  auto it = held_.find(session);
  return it == held_.end() ? 0 : it->second;
}

std::size_t SessionPages::sessions() const {
  std::lock_guard lk(mu_);
  return held_.size();
}

}  // namespace dorvane::auth
