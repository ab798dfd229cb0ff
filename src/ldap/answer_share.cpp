#include "ldap/answer_share.hpp"

#include <mutex>
#include <unordered_map>

namespace dorvane::ldap {

namespace {

struct Shares {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<AnswerShare>> by_key;
};

Shares& shares() {
  static Shares* s = new Shares();  // never destroyed: shares may end during exit
  return *s;
}

}  // namespace

AnswerShare::~AnswerShare() {
  Shares& s = shares();
  std::lock_guard lk(s.mutex);
  // A new share of the same key may have taken the entry already once this one expired.
  if (auto it = s.by_key.find(key_); it != s.by_key.end() && it->second.expired()) s.by_key.erase(it);
}

bool AnswerShare::add(std::size_t bytes, std::size_t max) {
  if (under_way_.fetch_add(bytes, std::memory_order_relaxed) + bytes > max) {
    under_way_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  return true;
}

std::shared_ptr<AnswerShare> answer_share(std::string_view key) {
  if (key.empty()) return nullptr;
  Shares& s = shares();
  std::lock_guard lk(s.mutex);
  auto& slot = s.by_key[std::string(key)];
  if (auto held = slot.lock()) return held;
  auto fresh = std::make_shared<AnswerShare>(std::string(key));
  slot = fresh;
  return fresh;
}

}  // namespace dorvane::ldap
