/*
 * Counts optimistically: bytes are added first and taken back on refusal, so racing callers cannot
 * both fit into the last room.
 */
#include "ldap/answer_share.hpp"

#include "ldap/answer_budget.hpp"

namespace dorvane::ldap {

AnswerShare::~AnswerShare() { budget_->forget_share(key_); }

bool AnswerShare::add(std::size_t bytes, std::size_t max) {
  if (under_way_.fetch_add(bytes, std::memory_order_relaxed) + bytes > max) {
    under_way_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  return true;
}

}  // namespace dorvane::ldap
