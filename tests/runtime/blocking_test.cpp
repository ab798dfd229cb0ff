// The password pool's bounded queue: past its jobs, work is refused at once, not queued.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/blocking.hpp"

namespace dorvane {
namespace {

TEST(BoundedPool, PastItsJobsWorkIsRefusedAndTheQueueFreesAgain) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  BoundedPool pool(1, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  auto job = [released] {
    released.wait();
    return 7;
  };
  auto first = asio::co_spawn(io, pool.try_run(job), asio::use_future);
  auto second = asio::co_spawn(io, pool.try_run(job), asio::use_future);
  // Both are admitted (one runs, one waits) before the third is tried.
  while (pool.jobs() < 2) std::this_thread::yield();
  auto third = asio::co_spawn(io, pool.try_run(job), asio::use_future);
  EXPECT_EQ(third.get(), std::nullopt);

  release.set_value();
  EXPECT_EQ(first.get(), std::optional<int>(7));
  EXPECT_EQ(second.get(), std::optional<int>(7));
  EXPECT_EQ(pool.jobs(), 0u);
  auto fourth = asio::co_spawn(io, pool.try_run(job), asio::use_future);
  EXPECT_EQ(fourth.get(), std::optional<int>(7));

  guard.reset();
  runner.join();
}

// The thread takes the first queue's jobs before the second's, whatever their order of arrival,
// and a full second queue leaves the first its own places.
TEST(BoundedPool, TheFirstQueueGoesAheadAndEachQueueHasItsOwnBound) {
  using Queue = BoundedPool::Queue;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  BoundedPool pool(1, 3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::string order;
  std::atomic<int> started{0};
  auto job = [&](char name) {
    return [&, name, released] {
      ++started;
      released.wait();
      std::lock_guard lk(mu);
      order.push_back(name);
      return name;
    };
  };
  std::vector<std::future<std::optional<char>>> done;
  // 'a' takes the thread; 'b' and 'c' wait in the second queue, which is full then.
  for (char c : {'a', 'b', 'c'}) {
    done.push_back(asio::co_spawn(io, pool.try_run(job(c), Queue::Second), asio::use_future));
    while (pool.jobs(Queue::Second) < static_cast<std::size_t>(c - 'a' + 1)) std::this_thread::yield();
    while (started == 0) std::this_thread::yield();  // 'a' runs before the others are queued
  }
  EXPECT_EQ(asio::co_spawn(io, pool.try_run(job('x'), Queue::Second), asio::use_future).get(), std::nullopt);
  for (char c : {'d', 'e'}) done.push_back(asio::co_spawn(io, pool.try_run(job(c), Queue::First), asio::use_future));
  while (pool.jobs(Queue::First) < 2) std::this_thread::yield();
  EXPECT_EQ(pool.jobs(), 5u);

  release.set_value();
  for (auto& f : done) EXPECT_TRUE(f.get().has_value());
  EXPECT_EQ(order, "adebc");
  EXPECT_EQ(pool.jobs(), 0u);

  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace dorvane
