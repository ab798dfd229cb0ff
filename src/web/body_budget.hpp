#pragma once
// The bytes that request bodies under way hold, counted process-wide against one budget. A body
// is bounded on its own (kBodyLimit), but hundreds of connections each sending one would still
// take hundreds of megabytes; past the budget a body is refused (503) instead. The process holds
// one, built at start-up from the server's limits (web::ServerState, named in the application
// state); the README's "Limits at a glance" table states it and its setting.
//
// A small body (every form a person sends) is held on the heap, whose memory stays with the
// process for the next one: mapping pages for it and unmapping them after would cost each body
// a change of the address space, and every unmap stops every core that runs a thread of the
// process to flush its TLB, so a crowd of small posts would slow every page. A larger body lives
// in pages of its own, mapped for it and handed back to the kernel when it is released: the heap
// would keep them, so that a crowd of large bodies would leave the process as large as it made
// it. A body is charged in whole pages as its bytes arrive, except one of a declared length past
// the heap's share, which is charged that length whole with its first bytes: charged piece by
// piece, a burst of large bodies past the budget each took a share of it and then each was
// refused for want of the rest, so that not one was read. A body charged whole is read to its
// end; one that cannot be is refused before it holds anything.
#include <atomic>
#include <cstddef>
#include <string_view>

namespace dorvane::web {

// Bodies of at most this many bytes are held on the heap. It stays below the allocator's
// smallest own-mapping threshold (glibc's default is 128 KiB), so such a block is never mapped
// for itself.
inline constexpr std::size_t kHeapBodyLimit = 64 * 1024;

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes` from the budget; false, with nothing taken, when that would pass it.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes);
  // What the bodies under way hold now.
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> held_{0};
};

// The bytes of one body under way, charged to the budget page by page as they arrive (or, for a
// declared length past the heap's share, that length whole with the first of them).
class HeldBody {
 public:
  // `most`: the largest the body may become (its declared length, or the body limit);
  // `declared`: whether `most` is the length the request declared.
  HeldBody(BodyBudget& budget, std::size_t most, bool declared = false)
      : budget_(budget), most_(most), charged_whole_(declared && most > kHeapBodyLimit) {}
  ~HeldBody() { release(); }
  HeldBody(const HeldBody&) = delete;
  HeldBody& operator=(const HeldBody&) = delete;

  // Appends the bytes; false, with nothing appended, past `most` or when the pages they need
  // would pass the budget (or cannot be had).
  bool append(const char* data, std::size_t n);
  std::string_view bytes() const { return {base_, size_}; }
  // True while the bytes live in pages mapped for this body alone.
  bool own_mapping() const { return mapped_ != 0; }
  // Gives the memory back (a mapping to the kernel, a heap block to the heap) and its share
  // back to the budget.
  void release();

 private:
  // Room for `need` bytes (whole pages): a larger heap block, or the body's own mapping once
  // it passes kHeapBodyLimit; false when the memory cannot be had (nothing is lost then).
  bool make_room(std::size_t need);

  BodyBudget& budget_;
  const std::size_t most_;
  const bool charged_whole_;  // charged `most_` with its first bytes
  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t room_ = 0;     // the bytes the memory holding the body has room for
  std::size_t mapped_ = 0;   // the length of the body's own mapping, when it has one
  std::size_t charged_ = 0;  // what the body holds of the budget
};

}  // namespace dorvane::web
