#pragma once
// The bytes that request bodies under way hold, counted process-wide against one budget. A body
// is bounded on its own (kBodyLimit), but hundreds of connections each sending one would still
// take hundreds of megabytes; past the budget a body is refused (503) instead.
#include <atomic>
#include <cstddef>

namespace dorvane::web {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes` from the budget; false, with nothing taken, when that would pass it.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes);

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace dorvane::web
