#pragma once
// Turns by key: work that must not run beside other work of the same key (two applies of one fix
// to one server) takes the key's turn, and the others wait for it in the order they came, each
// for a bounded time. Any thread may take and give back turns.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace dorvane::runtime {

namespace asio = boost::asio;

class KeyTurns {
  struct Waiter;

 public:
  // Held while the work runs; giving it back (destruction) hands the turn to the next waiter.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : turns_(other.turns_), key_(std::move(other.key_)) { other.turns_ = nullptr; }
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        if (turns_ != nullptr) turns_->give_back(key_);
        turns_ = other.turns_;
        key_ = std::move(other.key_);
        other.turns_ = nullptr;
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    ~Turn();

   private:
    friend class KeyTurns;
    Turn(KeyTurns* turns, std::string key) : turns_(turns), key_(std::move(key)) {}
    KeyTurns* turns_;
    std::string key_;
  };

  // The key's turn, at once when it is free; none when it was not given within `most`.
  asio::awaitable<std::optional<Turn>> take(std::string key, std::chrono::milliseconds most);

 private:
  void give_back(const std::string& key);

  std::mutex mutex_;
  // A key is held while it has an entry; its waiters in the order they came.
  std::unordered_map<std::string, std::deque<std::shared_ptr<Waiter>>> held_;
};

}  // namespace dorvane::runtime
