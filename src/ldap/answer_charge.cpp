#include "ldap/answer_charge.hpp"

#include <atomic>

#include "runtime/allocator.hpp"

namespace dorvane::ldap {

namespace {

std::atomic<std::size_t> g_under_way{0};

}  // namespace

AnswerCharge& AnswerCharge::operator=(AnswerCharge&& other) noexcept {
  if (this != &other) {
    give_back();
    bytes_ = other.bytes_;
    share_ = std::move(other.share_);
    more_ = std::move(other.more_);
    other.bytes_ = 0;
  }
  return *this;
}

AnswerCharge::Taken AnswerCharge::take(std::size_t bytes, std::size_t max_in_all) {
  // Counted first, then taken back when it does not fit: two answers that arrive at once can
  // never both slip under the bound, and one that does not fit leaves the count as it was.
  if (g_under_way.fetch_add(bytes, std::memory_order_relaxed) + bytes > max_in_all) {
    g_under_way.fetch_sub(bytes, std::memory_order_relaxed);
    return Taken::PastAll;
  }
  if (share_ && !share_->add(bytes, share_of(max_in_all))) {
    g_under_way.fetch_sub(bytes, std::memory_order_relaxed);
    return Taken::PastShare;
  }
  bytes_ += bytes;
  return Taken::Yes;
}

void AnswerCharge::merge(AnswerCharge&& other) noexcept {
  if (this == &other) return;
  if (other.more_) merge(std::move(*other.more_)), other.more_.reset();
  if (other.bytes_ == 0) return;
  if (bytes_ == 0 && !more_) share_ = other.share_;
  if (other.share_ == share_) {
    bytes_ += other.bytes_;
  } else if (more_) {
    more_->merge(std::move(other));
    return;
  } else {
    more_ = std::make_unique<AnswerCharge>(std::move(other.share_));
    more_->bytes_ = other.bytes_;
  }
  other.bytes_ = 0;
}

void AnswerCharge::give_back() noexcept {
  if (more_) more_->give_back();
  if (bytes_ == 0) return;
  const std::size_t bytes = bytes_;
  bytes_ = 0;
  if (share_) share_->give_back(bytes);
  g_under_way.fetch_sub(bytes, std::memory_order_relaxed);
  if (bytes > kTrimAfterBytes) return_free_memory();
}

std::size_t AnswerCharge::under_way() { return g_under_way.load(std::memory_order_relaxed); }

}  // namespace dorvane::ldap
