#include "auth/session_pages.hpp"

namespace dorvane::auth {

class SessionPages::Place {
 public:
  Place(std::shared_ptr<SessionPages> owner, std::string session)
      : owner_(std::move(owner)), session_(std::move(session)) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { owner_->places_.give_back(session_); }

 private:
  std::shared_ptr<SessionPages> owner_;
  std::string session_;
};

std::shared_ptr<void> SessionPages::take(const std::string& session) {
  if (!places_.take(session)) return nullptr;
  return std::make_shared<Place>(shared_from_this(), session);
}

}  // namespace dorvane::auth
