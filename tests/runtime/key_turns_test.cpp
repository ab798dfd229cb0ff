// Turns by key: one holder per key, the next waiter woken when it is given back, a waiter that
// is not given the turn in time told so, other keys never waiting.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "runtime/key_turns.hpp"

namespace dorvane::runtime {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

asio::awaitable<void> sleep_for(milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(KeyTurns, OneHolderPerKeyInTheOrderTheyCame) {
  asio::io_context io;
  KeyTurns turns;
  std::vector<std::string> log;
  auto work = [&](std::string name, std::string key, milliseconds hold, milliseconds most) -> asio::awaitable<void> {
    auto turn = co_await turns.take(key, most);
    if (!turn) {
      log.push_back(name + " gave up");
      co_return;
    }
    log.push_back(name + " in");
    co_await sleep_for(hold);
    log.push_back(name + " out");
  };
  asio::co_spawn(io, work("a", "k", milliseconds(50), milliseconds(1000)), asio::detached);
  asio::co_spawn(io, work("b", "k", milliseconds(10), milliseconds(1000)), asio::detached);
  asio::co_spawn(io, work("c", "k", milliseconds(10), milliseconds(20)), asio::detached);
  asio::co_spawn(io, work("d", "other", milliseconds(10), milliseconds(1000)), asio::detached);
  io.run_for(std::chrono::seconds(5));
  const std::vector<std::string> want{"a in", "d in", "d out", "c gave up", "a out", "b in", "b out"};
  EXPECT_EQ(log, want);
  // All given back: the key is free again at once.
  std::optional<bool> free;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { free = (co_await turns.take("k", milliseconds(0))).has_value(); },
                 asio::detached);
  io.restart();
  io.run_for(std::chrono::seconds(1));
  EXPECT_EQ(free, true);
}

}  // namespace
}  // namespace dorvane::runtime
