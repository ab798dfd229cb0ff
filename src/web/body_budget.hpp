#pragma once
// The bytes that request bodies under way hold, counted process-wide against one budget. A body
// is bounded on its own (kBodyLimit), but hundreds of connections each sending one would still
// take hundreds of megabytes; past the budget a body is refused (503) instead.
//
// A body's bytes live in pages of their own, mapped for it and handed back to the kernel when
// it is released: the heap would keep them (each thread's heap keeps freed memory for the next
// page), so that a crowd of large bodies would leave the process as large as it made it.
#include <atomic>
#include <cstddef>
#include <string_view>

namespace dorvane::web {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes` from the budget; false, with nothing taken, when that would pass it.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes);

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> held_{0};
};

// The bytes of one body under way, charged to the budget page by page as they arrive.
class HeldBody {
 public:
  // `most`: the largest the body may become (its declared length, or the body limit).
  HeldBody(BodyBudget& budget, std::size_t most) : budget_(budget), most_(most) {}
  ~HeldBody() { release(); }
  HeldBody(const HeldBody&) = delete;
  HeldBody& operator=(const HeldBody&) = delete;

  // Appends the bytes; false, with nothing appended, past `most` or when the pages they need
  // would pass the budget (or cannot be had).
  bool append(const char* data, std::size_t n);
  std::string_view bytes() const { return {base_, size_}; }
  // Gives the pages back to the kernel and their share back to the budget.
  void release();

 private:
  BodyBudget& budget_;
  const std::size_t most_;
  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  std::size_t charged_ = 0;  // the pages written so far
};

}  // namespace dorvane::web
