#include "web/body_budget.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace dorvane::web {

namespace {

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t whole_pages(std::size_t bytes) {
  std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

}  // namespace

bool BodyBudget::take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > capacity_ || held > capacity_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void BodyBudget::give_back(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

bool HeldBody::make_room(std::size_t need) {
  if (mapped_ != 0) return true;  // mapped for the largest the body may become
  if (need <= kHeapBodyLimit) {
    // The block grows with the pages charged, so that what a body holds is what the budget
    // counts (a body declared large but sent slowly holds only what it has sent).
    void* p = std::realloc(base_, need);
    if (p == nullptr) return false;
    base_ = static_cast<char*>(p);
    return true;
  }
  // Past the heap's share: address space for the largest the body may become, whose pages are
  // only taken as they are written, and the bytes so far moved there.
  std::size_t length = whole_pages(most_);
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  if (size_ > 0) std::memcpy(p, base_, size_);
  std::free(base_);
  base_ = static_cast<char*>(p);
  mapped_ = length;
  return true;
}

bool HeldBody::append(const char* data, std::size_t n) {
  if (n == 0) return true;
  if (n > most_ - size_) return false;
  std::size_t need = whole_pages(size_ + n);
  std::size_t charge = charged_whole_ ? std::max(need, whole_pages(most_)) : need;
  std::size_t taken = 0;
  if (charge > charged_) {
    if (!budget_.take(charge - charged_)) return false;
    taken = charge - charged_;
  }
  if (need > room_) {
    if (!make_room(need)) {
      budget_.give_back(taken);
      return false;
    }
    room_ = need;
  }
  charged_ += taken;
  std::memcpy(base_ + size_, data, n);
  size_ += n;
  return true;
}

void HeldBody::release() {
  if (mapped_ != 0) {
    ::munmap(base_, mapped_);
  } else {
    std::free(base_);
  }
  budget_.give_back(charged_);
  base_ = nullptr;
  size_ = room_ = mapped_ = charged_ = 0;
}

}  // namespace dorvane::web
