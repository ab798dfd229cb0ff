#include "runtime/key_turns.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace dorvane::runtime {

struct KeyTurns::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool granted = false;  // under the mutex
};

KeyTurns::Turn::~Turn() {
  if (turns_ != nullptr) turns_->give_back(key_);
}

asio::awaitable<std::optional<KeyTurns::Turn>> KeyTurns::take(std::string key, std::chrono::milliseconds most) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = held_.try_emplace(key);
    if (fresh) co_return Turn(this, std::move(key));
    it->second.push_back(waiter);
  }
  // Woken early (cancelled) by the turn handed over, or at the end of the time allowed.
  waiter->timer.expires_after(most);
  boost::system::error_code ec;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(mutex_);
  if (waiter->granted) co_return Turn(this, std::move(key));
  auto& queue = held_.at(key);
  queue.erase(std::remove(queue.begin(), queue.end(), waiter), queue.end());
  co_return std::nullopt;
}

void KeyTurns::give_back(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(key);
  if (it == held_.end()) return;
  if (it->second.empty()) {
    held_.erase(it);
    return;
  }
  std::shared_ptr<Waiter> next = std::move(it->second.front());
  it->second.pop_front();
  next->granted = true;
  // The timer is the waiter's, on its own executor: it is cancelled there.
  asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

}  // namespace dorvane::runtime
