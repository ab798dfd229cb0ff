#include "runtime/allocator.hpp"

#include <malloc.h>

#include <atomic>

#include "runtime/blocking.hpp"

namespace dorvane {

namespace {

// A walk is queued and has not started yet: memory freed now will be seen by it.
std::atomic<bool> g_walk_queued{false};

}  // namespace

void tune_allocator() {
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeMemory));
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFrom));
}

void return_free_memory() noexcept {
  if (g_walk_queued.exchange(true, std::memory_order_acq_rel)) return;
  try {
    asio::post(blocking_pool(), [] {
      g_walk_queued.store(false, std::memory_order_release);
      ::malloc_trim(0);
    });
  } catch (...) {
    // No memory to queue the walk: the memory stays with the process, as it would without it.
    g_walk_queued.store(false, std::memory_order_release);
  }
}

}  // namespace dorvane
