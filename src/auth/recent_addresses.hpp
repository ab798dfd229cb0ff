#pragma once
// A bounded table of client addresses ordered by the last time each was noted (a failed
// sign-in, a successful one), with a value of the owner's per address. Entries older than the
// owner's memory are dropped as new notes pass them; a table at its bound makes room by
// forgetting the oldest, so it never refuses a new address. Every call takes constant time
// (amortised). Not locked: the owner holds its own lock around it.
#include <chrono>
#include <cstddef>
#include <iterator>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dorvane::auth {

template <class Value>
class RecentAddresses {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string address;
    Clock::time_point last;  // when it was last noted
    Value value{};
  };

  RecentAddresses(std::size_t max_addresses, Clock::duration memory) : max_(max_addresses), memory_(memory) {}
  RecentAddresses(const RecentAddresses&) = delete;
  RecentAddresses& operator=(const RecentAddresses&) = delete;

  bool remembered(const Entry& e, Clock::time_point now) const { return now - e.last < memory_; }

  // The address's entry while it is remembered at `now` (one that is not is forgotten), or null.
  Entry* find(const std::string& address, Clock::time_point now) {
    auto found = by_address_.find(address);
    if (found == by_address_.end()) return nullptr;
    if (remembered(*found->second, now)) return &*found->second;
    forget(found->second);
    return nullptr;
  }

  // Notes the address at `now`: its entry, kept or new (with a fresh value), moves to the back.
  // Null only when the table holds no address at all.
  Entry* note(const std::string& address, Clock::time_point now) {
    // Entries noted too long ago are at the front: drop them as we pass.
    while (!entries_.empty() && !remembered(entries_.front(), now)) forget(entries_.begin());
    if (auto found = by_address_.find(address); found != by_address_.end()) {
      found->second->last = now;
      entries_.splice(entries_.end(), entries_, found->second);
      return &*found->second;
    }
    if (max_ == 0) return nullptr;
    if (entries_.size() >= max_) forget(entries_.begin());
    entries_.push_back(Entry{address, now, Value{}});
    auto it = std::prev(entries_.end());
    by_address_.emplace(it->address, it);
    return &*it;
  }

  // The entry whatever its age (for a read that must not change the table), or null.
  const Entry* peek(const std::string& address) const {
    auto found = by_address_.find(address);
    return found == by_address_.end() ? nullptr : &*found->second;
  }

  void forget(const std::string& address) {
    if (auto found = by_address_.find(address); found != by_address_.end()) forget(found->second);
  }

  std::size_t size() const { return entries_.size(); }

 private:
  using Entries = std::list<Entry>;
  void forget(typename Entries::iterator it) {
    by_address_.erase(it->address);
    entries_.erase(it);
  }

  const std::size_t max_;
  const Clock::duration memory_;
  Entries entries_;  // the oldest note first
  std::unordered_map<std::string_view, typename Entries::iterator> by_address_;
};

}  // namespace dorvane::auth
