#pragma once
// The memory that the decoded answers of every search under way may hold together: one bound in
// all (LdapLimits::max_answer_bytes_in_all), the part of it that the answers of one directory
// server may take (answer_share.hpp), and the one answer of each full bound that may wait for
// room (room_claim.hpp). Without it, many large pages at once would take as much memory as they
// are many; with it they take at most the bound, and the ones that fit are shown. The README's
// "Limits at a glance" table states the bound and its setting.
//
// The process makes one at start-up (the application state owns it) from the LDAP limits, which
// it hands to every connection opened with it; a test makes its own. Taking and giving back are
// an atomic add and subtract; an answer that waits for room is told when room comes back (a
// give-back) instead of looking again and again, so that it decodes its message again only then.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ldap/answer_share.hpp"
#include "ldap/limits.hpp"

namespace dorvane::ldap {

class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // Held through a shared_ptr (std::make_shared): its shares and charges keep it alive. `now` is
  // the clock of the waits for room (tests give their own).
  explicit AnswerBudget(LdapLimits limits = {}, Now now = &Clock::now) : limits_(limits), now_(std::move(now)) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // The limits the connections opened with this budget keep to.
  const LdapLimits& limits() const { return limits_; }
  Clock::time_point now() const { return now_(); }

  // Counts `bytes` more in all, and in `share` when given: they must fit both in the bound in
  // all and in the share's part of it. Nothing is counted when they do not.
  AnswerTaken take(std::size_t bytes, AnswerShare* share);
  // Gives back what take() counted, and tells the answer waiting for room, if any.
  void give_back(std::size_t bytes, AnswerShare* share) noexcept;
  // The bytes that every answer counted here holds together.
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

  // The share named `key`, the same object for as long as anything holds it; none for an empty
  // key (the connection then counts only in the bound in all).
  std::shared_ptr<AnswerShare> share(std::string_view key);
  // The keys of the shares alive.
  std::size_t shares() const;

  // A ticket of its own for each answer, to claim a full bound with.
  std::uint64_t next_ticket() { return next_ticket_.fetch_add(1, std::memory_order_relaxed); }
  // The claim of the bound in all (the shares have their own).
  std::atomic<std::uint64_t>& in_all_slot() { return in_all_slot_; }

  // How many times room has been given back: an answer reads it before it looks for room, and
  // waits only while it is unchanged.
  std::uint64_t room_given() const { return room_given_.load(std::memory_order_acquire); }

  // While it lives, `on_room` is called (from the thread that gives room back, under the
  // budget's lock: it may only post) whenever room is given back.
  class RoomWatch {
   public:
    RoomWatch() = default;
    RoomWatch(RoomWatch&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), at_(o.at_) {}
    RoomWatch& operator=(RoomWatch&& o) noexcept;
    RoomWatch(const RoomWatch&) = delete;
    RoomWatch& operator=(const RoomWatch&) = delete;
    ~RoomWatch() { end(); }
    void end() noexcept;

   private:
    friend class AnswerBudget;
    RoomWatch(AnswerBudget* budget, std::list<std::function<void()>>::iterator at) : budget_(budget), at_(at) {}
    AnswerBudget* budget_ = nullptr;
    std::list<std::function<void()>>::iterator at_;
  };
  [[nodiscard]] RoomWatch watch_room(std::function<void()> on_room);

 private:
  friend class AnswerShare;
  void forget_share(const std::string& key);  // the share of `key` has ended

  const LdapLimits limits_;
  const Now now_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::uint64_t> next_ticket_{1};
  std::atomic<std::uint64_t> in_all_slot_{0};
  std::atomic<std::uint64_t> room_given_{0};
  std::atomic<std::size_t> watching_{0};  // the watches alive: give_back looks at the list only then
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<AnswerShare>> shares_;
  std::list<std::function<void()>> watches_;
};

}  // namespace dorvane::ldap
