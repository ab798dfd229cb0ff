#pragma once
// One directory server's part of the process-wide bound on answers under way. Without it, one
// server that answers with just under the bound of a single answer, asked for two pages at
// once, holds every byte of the bound and fails the pages of every other server; with it, the
// answers under way from one server together take at most half of the bound in all, so the
// rest is always left for the others.
//
// This room knows no servers: the caller names the share by an opaque key (the layer that
// knows the servers passes one per registered server). The connections opened with one key
// count into one share; the share lives while a connection or a charge holds it, and its key
// leaves the table with it, so the table never holds more keys than there are connections and
// answers under way.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace dorvane::ldap {

class AnswerShare {
 public:
  explicit AnswerShare(std::string key) : key_(std::move(key)) {}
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

  // The one answer of this share that may wait for room when the share is full (room_claim.hpp).
  std::atomic<std::uint64_t>& room_slot() { return room_slot_; }

 private:
  std::string key_;
  std::atomic<std::size_t> under_way_{0};
  std::atomic<std::uint64_t> room_slot_{0};
};

// The share named `key`, the same object for as long as anything holds it; none for an empty key
// (the connection then counts only in the bound in all).
std::shared_ptr<AnswerShare> answer_share(std::string_view key);

// The part of the bound in all that one share may take.
constexpr std::size_t share_of(std::size_t max_in_all) { return max_in_all / 2; }
// A refusal names the server's share only where the share is tighter than the answer's own bound
// by more than that bound's 1/kShareNamedPast: by what the server's other answers hold.
inline constexpr std::size_t kShareNamedPast = 64;

}  // namespace dorvane::ldap
