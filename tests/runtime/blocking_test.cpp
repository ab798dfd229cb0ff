// The password pool's bounded queues: past its jobs, work is refused at once, not queued; the
// queues are taken in order.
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

// The thread takes the queues' jobs in their order, whatever their order of arrival, and a full
// later queue leaves the earlier ones their own places.
// The queues in order, each with its own bound; within one the oldest job first, or the newest
// in a queue shaped so (here the second).
TEST(BoundedPool, TheQueuesAreTakenInOrderAndEachHasItsOwnBound) {
  using Queue = BoundedPool::Queue;
  using Shape = BoundedPool::Shape;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  BoundedPool pool(1, {Shape{3}, Shape{3, true}, Shape{3}});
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
  auto queue_up = [&](Queue queue, const std::string& names) {
    for (char c : names) {
      std::size_t before = pool.jobs(queue);
      done.push_back(asio::co_spawn(io, pool.try_run(job(c), queue), asio::use_future));
      while (pool.jobs(queue) == before) std::this_thread::yield();
      while (started == 0) std::this_thread::yield();  // the first job runs before the others are queued
    }
  };
  // 'a' takes the thread; 'b' and 'c' wait in the third queue, which is full then; so is the
  // second after 'd', 'e' and 'f'.
  queue_up(Queue::Third, "abc");
  EXPECT_EQ(asio::co_spawn(io, pool.try_run(job('x'), Queue::Third), asio::use_future).get(), std::nullopt);
  queue_up(Queue::Second, "def");
  EXPECT_EQ(asio::co_spawn(io, pool.try_run(job('y'), Queue::Second), asio::use_future).get(), std::nullopt);
  queue_up(Queue::First, "gh");
  EXPECT_EQ(pool.jobs(), 8u);
  EXPECT_EQ(pool.jobs(Queue::First), 2u);

  release.set_value();
  for (auto& f : done) EXPECT_TRUE(f.get().has_value());
  EXPECT_EQ(order, "aghfedbc");
  EXPECT_EQ(pool.jobs(), 0u);

  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace dorvane
