#include "ldap/answer_budget.hpp"

#include <utility>

namespace dorvane::ldap {

AnswerTaken AnswerBudget::take(std::size_t bytes, AnswerShare* share) {
  // Counted first, then taken back when it does not fit: two answers that arrive at once can
  // never both slip under the bound, and one that does not fit leaves the count as it was.
  const std::size_t max_in_all = limits_.max_answer_bytes_in_all;
  if (held_.fetch_add(bytes, std::memory_order_relaxed) + bytes > max_in_all) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    return AnswerTaken::PastAll;
  }
  if (share != nullptr && !share->add(bytes, share_of(max_in_all))) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    return AnswerTaken::PastShare;
  }
  return AnswerTaken::Yes;
}

void AnswerBudget::give_back(std::size_t bytes, AnswerShare* share) noexcept {
  if (bytes == 0) return;
  if (share != nullptr) share->give_back(bytes);
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  room_given_.fetch_add(1, std::memory_order_acq_rel);
  if (watching_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lk(mu_);
  for (auto& on_room : watches_) on_room();
}

std::shared_ptr<AnswerShare> AnswerBudget::share(std::string_view key) {
  if (key.empty()) return nullptr;
  std::lock_guard lk(mu_);
  auto& slot = shares_[std::string(key)];
  if (auto held = slot.lock()) return held;
  auto fresh = std::make_shared<AnswerShare>(shared_from_this(), std::string(key));
  slot = fresh;
  return fresh;
}

std::size_t AnswerBudget::shares() const {
  std::lock_guard lk(mu_);
  return shares_.size();
}

void AnswerBudget::forget_share(const std::string& key) {
  std::lock_guard lk(mu_);
  // A new share of the same key may have taken the entry already once this one expired.
  if (auto it = shares_.find(key); it != shares_.end() && it->second.expired()) shares_.erase(it);
}

AnswerBudget::RoomWatch AnswerBudget::watch_room(std::function<void()> on_room) {
  std::lock_guard lk(mu_);
  watches_.push_front(std::move(on_room));
  watching_.fetch_add(1, std::memory_order_acq_rel);
  return RoomWatch(this, watches_.begin());
}

AnswerBudget::RoomWatch& AnswerBudget::RoomWatch::operator=(RoomWatch&& o) noexcept {
  if (this != &o) {
    end();
    budget_ = std::exchange(o.budget_, nullptr);
    at_ = o.at_;
  }
  return *this;
}

void AnswerBudget::RoomWatch::end() noexcept {
  if (budget_ == nullptr) return;
  std::lock_guard lk(budget_->mu_);
  budget_->watches_.erase(at_);
  budget_->watching_.fetch_sub(1, std::memory_order_acq_rel);
  budget_ = nullptr;
}

}  // namespace dorvane::ldap
