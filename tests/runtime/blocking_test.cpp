// The password pool's bounded queues: past its jobs, work is refused at once, not queued; the
// queues are taken in order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <map>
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

// A job abandoned by its caller is dropped unrun: when its client has gone by its turn, or at
// once when the caller leaves while it waits (its place is free again then).
TEST(BoundedPool, AnAbandonedJobIsDroppedUnrun) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  BoundedPool pool(1, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  auto blocker = [released, &ran] {
    released.wait();
    ++ran;
    return 1;
  };
  auto job = [&ran] {
    ++ran;
    return 2;
  };
  auto first = asio::co_spawn(io, pool.try_run(blocker), asio::use_future);
  while (pool.jobs() < 1) std::this_thread::yield();

  // Left while it waits: dropped at once, its place given back.
  BoundedPool::Abandon leaving(pool, [] { return false; });
  auto left = asio::co_spawn(io, pool.try_run(job, BoundedPool::Queue::First, &leaving), asio::use_future);
  while (pool.jobs() < 2) std::this_thread::yield();
  asio::post(io, [&] { leaving.leave(); });
  EXPECT_EQ(left.get(), std::nullopt);
  EXPECT_TRUE(leaving.left());
  EXPECT_EQ(pool.jobs(), 1u);

  // Gone by its turn: dropped when the thread comes to it; the next one runs.
  BoundedPool::Abandon gone(pool, [] { return true; });
  BoundedPool::Abandon staying(pool, [] { return false; });
  auto dropped = asio::co_spawn(io, pool.try_run(job, BoundedPool::Queue::First, &gone), asio::use_future);
  while (pool.jobs() < 2) std::this_thread::yield();
  release.set_value();
  EXPECT_EQ(first.get(), std::optional<int>(1));
  EXPECT_EQ(dropped.get(), std::nullopt);
  EXPECT_TRUE(gone.left());
  auto kept = asio::co_spawn(io, pool.try_run(job, BoundedPool::Queue::First, &staying), asio::use_future);
  EXPECT_EQ(kept.get(), std::optional<int>(2));
  EXPECT_FALSE(staying.left());
  EXPECT_EQ(ran, 2);
  // Leaving once the job has run does nothing.
  asio::post(io, [&] { staying.leave(); });

  guard.reset();
  runner.join();
  EXPECT_FALSE(staying.left());
}

// A queue shaped by turn takes the earliest turn first, whatever the order of arrival; when it
// is full, a job with an earlier turn than its last waiting one takes that one's place, which
// is refused; a later turn is refused itself.
TEST(BoundedPool, AQueueByTurnTakesTheEarliestAndAFullOneRefusesTheLatest) {
  using Queue = BoundedPool::Queue;
  using Shape = BoundedPool::Shape;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  BoundedPool pool(1, {Shape{1}, Shape{1}, Shape{4, false, true}, Shape{1}});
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
  std::map<char, std::future<std::optional<char>>> done;
  auto ask = [&](char name, std::uint64_t turn) {
    done[name] = asio::co_spawn(io, pool.try_run(job(name), Queue::Third, nullptr, turn), asio::use_future);
  };
  // 'a' runs; 'b' (turn 50), 'c' (30) and 'd' (40) wait: the queue is full.
  ask('a', 10);
  while (started == 0) std::this_thread::yield();
  ask('b', 50);
  ask('c', 30);
  ask('d', 40);
  while (pool.jobs(Queue::Third) < 4) std::this_thread::yield();
  // A later turn than every waiting one is refused; an earlier one takes the place of 'b'.
  ask('e', 60);
  EXPECT_EQ(done['e'].get(), std::nullopt);
  ask('f', 20);
  EXPECT_EQ(done['b'].get(), std::nullopt);
  EXPECT_EQ(pool.jobs(Queue::Third), 4u);

  release.set_value();
  for (char c : std::string("acdf")) EXPECT_EQ(done[c].get(), std::optional<char>(c));
  EXPECT_EQ(order, "afcd");
  EXPECT_EQ(pool.jobs(), 0u);

  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace dorvane
