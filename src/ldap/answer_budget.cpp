#include "ldap/answer_budget.hpp"

#include <fmt/format.h>

#include "runtime/allocator.hpp"

namespace dorvane::ldap {

// The bound in all and the shares.

AnswerBudget::Taken AnswerBudget::take(std::size_t bytes, Share* share) {
  // Counted first, then taken back when it does not fit: two answers that arrive at once can
  // never both slip under a bound, and one that does not fit leaves the counts as they were.
  const std::size_t max_in_all = limits_.max_answer_bytes_in_all;
  if (held_.fetch_add(bytes, std::memory_order_relaxed) + bytes > max_in_all) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    return Taken::PastAll;
  }
  if (share != nullptr && share->under_way_.fetch_add(bytes, std::memory_order_relaxed) + bytes > share_of(max_in_all)) {
    share->under_way_.fetch_sub(bytes, std::memory_order_relaxed);
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    return Taken::PastShare;
  }
  return Taken::Yes;
}

void AnswerBudget::give_back(std::size_t bytes, Share* share) noexcept {
  if (bytes == 0) return;
  if (share != nullptr) share->under_way_.fetch_sub(bytes, std::memory_order_relaxed);
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  room_given_.fetch_add(1, std::memory_order_acq_rel);
  if (watching_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lk(mu_);
  for (auto& on_room : watches_) on_room();
}

std::shared_ptr<AnswerBudget::Share> AnswerBudget::share(std::optional<ServerId> server) {
  if (!server) return nullptr;
  std::lock_guard lk(mu_);
  auto& slot = shares_[static_cast<std::int64_t>(*server)];
  if (auto held = slot.lock()) return held;
  std::shared_ptr<Share> fresh(new Share(*server), ForgetShare{weak_from_this()});
  slot = fresh;
  return fresh;
}

std::size_t AnswerBudget::shares() const {
  std::lock_guard lk(mu_);
  return shares_.size();
}

void AnswerBudget::ForgetShare::operator()(Share* share) const noexcept {
  if (auto b = budget.lock()) {
    std::lock_guard lk(b->mu_);
    // A new share of the same server may have taken the entry already once this one expired.
    auto it = b->shares_.find(static_cast<std::int64_t>(share->server()));
    if (it != b->shares_.end() && it->second.expired()) b->shares_.erase(it);
  }
  delete share;
}

// The watches of room.

AnswerBudget::Watch AnswerBudget::watch_room(std::function<void()> on_room) {
  std::lock_guard lk(mu_);
  watches_.push_front(std::move(on_room));
  watching_.fetch_add(1, std::memory_order_acq_rel);
  return Watch(this, watches_.begin());
}

AnswerBudget::Watch& AnswerBudget::Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    end();
    budget_ = std::exchange(o.budget_, nullptr);
    at_ = o.at_;
  }
  return *this;
}

void AnswerBudget::Watch::end() noexcept {
  if (budget_ == nullptr) return;
  std::lock_guard lk(budget_->mu_);
  budget_->watches_.erase(at_);
  budget_->watching_.fetch_sub(1, std::memory_order_acq_rel);
  budget_ = nullptr;
}

// A charge.

AnswerBudget::Charge& AnswerBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    give_back();
    bytes_ = std::exchange(other.bytes_, 0);
    budget_ = std::move(other.budget_);
    share_ = std::move(other.share_);
    more_ = std::move(other.more_);
  }
  return *this;
}

AnswerBudget::Taken AnswerBudget::Charge::take(std::size_t bytes) {
  if (!budget_) return Taken::PastAll;  // a charge of no budget holds nothing
  const Taken taken = budget_->take(bytes, share_.get());
  if (taken == Taken::Yes) bytes_ += bytes;
  return taken;
}

void AnswerBudget::Charge::merge(Charge&& other) noexcept {
  if (this == &other) return;
  if (other.more_) merge(std::move(*other.more_)), other.more_.reset();
  if (other.bytes_ == 0) return;
  if (bytes_ == 0 && !more_) share_ = other.share_, budget_ = other.budget_;
  if (other.share_ == share_ && other.budget_ == budget_) {
    bytes_ += other.bytes_;
  } else if (more_) {
    more_->merge(std::move(other));
    return;
  } else {
    more_ = std::make_unique<Charge>(std::move(other.budget_), std::move(other.share_));
    more_->bytes_ = other.bytes_;
  }
  other.bytes_ = 0;
}

void AnswerBudget::Charge::give_back() noexcept {
  if (more_) more_->give_back();
  if (bytes_ == 0) return;
  const std::size_t bytes = std::exchange(bytes_, 0);
  budget_->give_back(bytes, share_.get());
  if (bytes > kTrimAfterBytes) return_free_memory();
}

// An answer.

AnswerBudget::Answer::Answer(std::shared_ptr<AnswerBudget> budget, std::shared_ptr<Share> share)
    : budget_(budget), own_(budget->limits()), charge_(std::move(budget), std::move(share)),
      ticket_(budget_->next_ticket_.fetch_add(1, std::memory_order_relaxed)) {}

AnswerBudget::Verdict AnswerBudget::Answer::ask(const Ask& what) {
  std::string text;
  if (what.count) {
    auto over = add(*what.count);
    if (!over) return Verdict::fit(0);
    text = std::move(*over);
  } else {
    const std::size_t left = room(what.besides);
    if (!what.more_than || left > *what.more_than) return Verdict::fit(left);
    text = too_large_text(what.search);
  }
  if (what.may_wait && may_wait_for_room(what.own_elsewhere)) return Verdict::wait(*wait_until());
  return Verdict::refuse(std::move(text));
}

std::size_t AnswerBudget::Answer::room(std::size_t besides) {
  const std::size_t max_in_all = budget_->limits_.max_answer_bytes_in_all;
  const std::size_t own = own_.room(besides);
  // What the process's answers hold includes this one's charge already.
  const std::size_t held = budget_->held();
  const std::size_t in_all = held + besides < max_in_all ? max_in_all - held - besides : 0;
  std::size_t room = own;
  short_of_ = Short::Own;
  if (in_all < room) room = in_all, short_of_ = Short::InAll;
  if (const auto& share = charge_.share()) {
    const std::size_t part = share_of(max_in_all);
    const std::size_t from_server = share->under_way();
    const std::size_t left = from_server + besides < part ? part - from_server - besides : 0;
    if (left < room) {
      // Where the share is tighter than the answer's own bound only by what the server's small
      // reads hold (its root DSE, a base entry: with the default bounds the share is exactly one
      // answer's bound), this answer is the large one and the text names its own bound.
      const bool by_others = own > left && own - left > own_.max_bytes() / kShareNamedPast;
      if (by_others || short_of_ != Short::Own) short_of_ = Short::Share;
      room = left;
    }
  }
  return room;
}

std::optional<std::string> AnswerBudget::Answer::add(std::size_t bytes) {
  own_.add(bytes);
  if (own_.past_entries()) return own_.entries_text();
  if (own_.past_bytes()) return too_large_text(true);
  const Taken taken = charge_.take(bytes);
  if (taken == Taken::Yes) return std::nullopt;
  // Short because of the other answers: nothing of this one is counted, so that it may ask again
  // once they have given room back.
  own_.take_back(bytes);
  short_of_ = taken == Taken::PastAll ? Short::InAll : Short::Share;
  return too_large_text(true);
}

std::string AnswerBudget::Answer::too_large_text(bool search) const {
  const std::size_t max_in_all = budget_->limits_.max_answer_bytes_in_all;
  if (short_of_ == Short::InAll) return answers_in_all_text(max_in_all);
  if (short_of_ == Short::Share) return answers_from_server_text(max_in_all);
  return own_.too_large_text(search);
}

bool AnswerBudget::Answer::may_wait_for_room(std::size_t own_elsewhere) {
  if (short_of_ == Short::Own) return false;
  const auto now = budget_->now();
  if (waiting_since_ && now - *waiting_since_ >= budget_->limits_.max_wait_for_room) return false;
  Share* share = short_of_ == Short::Share ? charge_.share().get() : nullptr;
  const std::size_t held = share != nullptr ? share->under_way() : budget_->held();
  if (held <= charge_.bytes() + own_elsewhere) return false;  // no other answer holds room that could come back
  // An answer holds at most one claim: claiming another bound gives up the first.
  std::atomic<std::uint64_t>& claim = share != nullptr ? share->claim_ : budget_->in_all_claim_;
  if (claimed_ != &claim) {
    stop_waiting();
    std::uint64_t free = 0;
    if (!claim.compare_exchange_strong(free, ticket_, std::memory_order_acq_rel)) return false;
    claimed_ = &claim;
  }
  if (!waiting_since_) waiting_since_ = now;
  return true;
}

std::optional<AnswerBudget::Clock::time_point> AnswerBudget::Answer::wait_until() const {
  if (!waiting_since_) return std::nullopt;
  return *waiting_since_ + budget_->limits_.max_wait_for_room;
}

void AnswerBudget::Answer::stop_waiting() noexcept {
  if (claimed_ == nullptr) return;
  std::uint64_t mine = ticket_;
  claimed_->compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
  claimed_ = nullptr;
}

std::string answers_in_all_text(std::size_t max_in_all) {
  return "answers under way too large: more than " + size_text(max_in_all) + " in all";
}

std::string answers_from_server_text(std::size_t max_in_all) {
  const double mib = static_cast<double>(AnswerBudget::share_of(max_in_all)) / (1024.0 * 1024.0);
  return fmt::format("answers under way from this server too large: more than {:g} MiB", mib);
}

}  // namespace dorvane::ldap
