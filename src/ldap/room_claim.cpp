/*
 * Claims a slot by atomically swapping 0 for a ticket, and frees it by swapping back.
 */
#include "ldap/room_claim.hpp"

namespace dorvane::ldap {

bool RoomClaim::claim(std::atomic<std::uint64_t>& slot, std::uint64_t ticket) {
  if (slot_ == &slot) return true;
  // The earlier slot is given up even when this claim then fails.
  release();
  std::uint64_t free = 0;
  if (!slot.compare_exchange_strong(free, ticket, std::memory_order_acq_rel)) return false;
  slot_ = &slot;
  ticket_ = ticket;
  return true;
}

void RoomClaim::release() noexcept {
  if (slot_ == nullptr) return;
  std::uint64_t mine = ticket_;
  // Writes 0 only over its own ticket.
  slot_->compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
  slot_ = nullptr;
  ticket_ = 0;
}

}  // namespace dorvane::ldap
