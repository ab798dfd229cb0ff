// The password pool's bounded queue: past its jobs, work is refused at once, not queued.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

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

}  // namespace
}  // namespace dorvane
