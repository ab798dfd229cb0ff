#pragma once
// The one answer of a full bound that waits for room instead of failing.
//
// When the answers under way fill a bound (the process's, or one server's share of it), an
// answer that asks for more is refused and gives back what it had gathered. Asked at the same
// moment, several large pages that would each fit alone all reach the full bound together, and
// each would be refused before any of the others had given room back: none of them would be
// shown. So the first answer that finds a bound full claims it and waits for room, while the
// others are refused as before; the room they give back lets it go on. It gives the claim up
// when it completes, when it fails, or when it has waited LdapLimits::max_wait_for_room. An
// answer waits only while other answers hold part of the bound: one that fills it alone is
// refused at once.
//
// Each bound has one slot, which holds the ticket of the answer that claimed it (0: none): the
// budget's for the bound in all, each share's for its part (answer_budget.hpp), which also hands
// out the tickets.
#include <atomic>
#include <cstdint>

namespace dorvane::ldap {

class RoomClaim {
 public:
  RoomClaim() = default;
  ~RoomClaim() { release(); }
  RoomClaim(const RoomClaim&) = delete;
  RoomClaim& operator=(const RoomClaim&) = delete;

  // Claims `slot` for the answer `ticket`: true when that answer holds it, from before or now;
  // false when another answer does. An answer holds at most one slot: claiming another gives
  // up the first.
  bool claim(std::atomic<std::uint64_t>& slot, std::uint64_t ticket);
  // Gives the slot up (nothing when none is held).
  void release() noexcept;

 private:
  std::atomic<std::uint64_t>* slot_ = nullptr;
  std::uint64_t ticket_ = 0;
};

}  // namespace dorvane::ldap
