/*
 * Keeps one holder's byte count in step with its budget: taking raises both, giving back lowers
 * both, and a merge moves bytes between charges without touching the budget's totals.
 */
#include "ldap/answer_charge.hpp"

#include "ldap/answer_budget.hpp"
#include "runtime/allocator.hpp"

namespace dorvane::ldap {

AnswerCharge& AnswerCharge::operator=(AnswerCharge&& other) noexcept {
  if (this != &other) {
    // Must come first, while budget_ and share_ still name where the old bytes were counted.
    give_back();
    bytes_ = other.bytes_;
    budget_ = std::move(other.budget_);
    share_ = std::move(other.share_);
    more_ = std::move(other.more_);
    other.bytes_ = 0;
  }
  return *this;
}

AnswerCharge::Taken AnswerCharge::take(std::size_t bytes) {
  if (!budget_) return Taken::PastAll;  // a charge of no budget holds nothing
  const Taken taken = budget_->take(bytes, share_.get());
  if (taken == Taken::Yes) bytes_ += bytes;
  return taken;
}

void AnswerCharge::merge(AnswerCharge&& other) noexcept {
  if (this == &other) return;
  if (other.more_) merge(std::move(*other.more_)), other.more_.reset();
  if (other.bytes_ == 0) return;
  // An empty charge adopts the other's share and budget, so 0 + 300 bytes becomes 300 here with no
  // extra link.
  if (bytes_ == 0 && !more_) share_ = other.share_, budget_ = other.budget_;
  if (other.share_ == share_ && other.budget_ == budget_) {
    bytes_ += other.bytes_;
  } else if (more_) {
    // Walks down the chain until a link matches or the last one grows another.
    more_->merge(std::move(other));
    return;
  } else {
    more_ = std::make_unique<AnswerCharge>(std::move(other.budget_), std::move(other.share_));
    more_->bytes_ = other.bytes_;
  }
  other.bytes_ = 0;
}

void AnswerCharge::give_back() noexcept {
  if (more_) more_->give_back();
  if (bytes_ == 0) return;
  const std::size_t bytes = bytes_;
  // Zeroed so that a repeated call returns nothing twice.
  bytes_ = 0;
  budget_->give_back(bytes, share_.get());
  if (bytes > kTrimAfterBytes) return_free_memory();
}

}  // namespace dorvane::ldap
