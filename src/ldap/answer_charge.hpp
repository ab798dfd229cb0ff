#pragma once
// The share of memory that one decoded answer holds in the bound on answers under way
// (answer_budget.hpp). Every search counts its decoded entries and references into its budget
// while they arrive; the share stays counted for as long as whoever holds the charge keeps the
// answer (the connection that read it, then the page made from it) and is given back when the
// charge is dropped. Taking a share is one atomic add, giving it back one atomic subtract.
//
// A large answer given back leaves a lot of freed memory in the allocator's heaps, which it
// would otherwise keep for the process: dropping a charge of more than kTrimAfterBytes asks the
// allocator to give free memory back to the system (runtime/allocator.hpp).
//
// A charge may also count in one server's share (answer_share.hpp): then what it takes must fit
// both in the bound in all and in the share's part of it. A charge keeps its budget alive.
#include <cstddef>
#include <memory>

#include "ldap/answer_share.hpp"

namespace dorvane::ldap {

// An answer larger than this, once given back, makes the process return its free memory.
inline constexpr std::size_t kTrimAfterBytes = 16u * 1024 * 1024;

class AnswerCharge {
 public:
  // A charge of nothing, in no budget (it takes a budget when another is merged into it).
  AnswerCharge() = default;
  // A charge in `budget` that counts in `share` too (none: only in the bound in all).
  explicit AnswerCharge(std::shared_ptr<AnswerBudget> budget, std::shared_ptr<AnswerShare> share = nullptr)
      : budget_(std::move(budget)), share_(std::move(share)) {}
  AnswerCharge(AnswerCharge&& other) noexcept
      : bytes_(other.bytes_), budget_(std::move(other.budget_)), share_(std::move(other.share_)),
        more_(std::move(other.more_)) {
    other.bytes_ = 0;
  }
  AnswerCharge& operator=(AnswerCharge&& other) noexcept;
  AnswerCharge(const AnswerCharge&) = delete;
  AnswerCharge& operator=(const AnswerCharge&) = delete;
  ~AnswerCharge() { give_back(); }

  // Counts `bytes` more, in this charge and in its budget, when the answers under way stay
  // within the budget's bound in all; false, and nothing counted, when they would not (the
  // caller then drops its answer, and gives its share back with it).
  bool add(std::size_t bytes) { return take(bytes) == Taken::Yes; }

  // The same, saying which bound refused: the one in all, or the share's part of it
  // (share_of the bound in all).
  using Taken = AnswerTaken;
  Taken take(std::size_t bytes);

  // Takes over what `other` holds (which then holds nothing), in whichever shares it counts.
  void merge(AnswerCharge&& other) noexcept;

  // The bytes this charge holds.
  std::size_t bytes() const { return bytes_ + (more_ ? more_->bytes() : 0); }

  // The share this charge counts in; none when it counts only in the bound in all.
  const std::shared_ptr<AnswerShare>& share() const { return share_; }
  const std::shared_ptr<AnswerBudget>& budget() const { return budget_; }

  // Gives the share back now.
  void give_back() noexcept;

 private:
  std::size_t bytes_ = 0;
  std::shared_ptr<AnswerBudget> budget_;
  std::shared_ptr<AnswerShare> share_;
  // What was merged in from a charge of another share (rare: one page reads one server).
  std::unique_ptr<AnswerCharge> more_;
};

}  // namespace dorvane::ldap
