#pragma once
// One directory server's part of the bound on answers under way (answer_budget.hpp). Without it,
// one server that answers with just under the bound of a single answer, asked for two pages at
// once, holds every byte of the bound and fails the pages of every other server; with it, the
// answers under way from one server together take at most half of the bound in all, so the
// rest is always left for the others.
//
// This room knows no servers: the caller names the share by an opaque key (the layer that
// knows the servers passes one per registered server). The connections opened with one key
// count into one share; the share lives while a connection or a charge holds it, and its key
// leaves its budget's table with it, so the table never holds more keys than there are
// connections and answers under way.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dorvane::ldap {

class AnswerBudget;

// Which bound refused what an answer asked for: none, the one in all, or the share's part of it.
enum class AnswerTaken { Yes, PastAll, PastShare };

class AnswerShare {
 public:
  // Made by AnswerBudget::share, which it keeps alive.
  AnswerShare(std::shared_ptr<AnswerBudget> budget, std::string key) : budget_(std::move(budget)), key_(std::move(key)) {}
  ~AnswerShare();
  AnswerShare(const AnswerShare&) = delete;
  AnswerShare& operator=(const AnswerShare&) = delete;

  // Counts `bytes` more when this share then stays within `max`; false, and nothing counted,
  // otherwise.
  bool add(std::size_t bytes, std::size_t max);
  void give_back(std::size_t bytes) { under_way_.fetch_sub(bytes, std::memory_order_relaxed); }

  // The bytes the answers of this share hold together.
  std::size_t under_way() const { return under_way_.load(std::memory_order_relaxed); }
  const std::string& key() const { return key_; }
  const std::shared_ptr<AnswerBudget>& budget() const { return budget_; }

  // The one answer of this share that may wait for room when the share is full (room_claim.hpp).
  std::atomic<std::uint64_t>& room_slot() { return room_slot_; }

 private:
  const std::shared_ptr<AnswerBudget> budget_;
  const std::string key_;
  std::atomic<std::size_t> under_way_{0};
  std::atomic<std::uint64_t> room_slot_{0};
};

// The part of the bound in all that one share may take.
constexpr std::size_t share_of(std::size_t max_in_all) { return max_in_all / 2; }
// A refusal names the server's share only where the share is tighter than the answer's own bound
// by more than that bound's 1/kShareNamedPast: by what the server's other answers hold.
inline constexpr std::size_t kShareNamedPast = 64;

}  // namespace dorvane::ldap
