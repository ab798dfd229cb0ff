#pragma once
// Runs blocking work (name resolution, certificate probes) on a thread pool of its own, so
// that no io_context thread ever waits on it; the coroutine resumes on its executor. Work that
// a client can ask for in bulk (bcrypt) gets a BoundedPool of its own, so that a flood of it
// neither grows without bound nor makes the other blocking work wait.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace dorvane {

namespace asio = boost::asio;

// The process-wide pool for blocking work, created on first use.
asio::thread_pool& blocking_pool();

// Runs fn on the given pool and resumes the calling coroutine on its own executor.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_on(asio::thread_pool& pool, F fn) {
  using T = std::invoke_result_t<F>;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  std::exception_ptr error;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [&, handler = std::move(handler), work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<T>) {
              fn();
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = work.get_executor();
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  return run_on(blocking_pool(), std::move(fn));
}

// A pool of a few threads with a bounded queue: a job that would make more than `max_jobs`
// running or waiting is refused at once instead of queued.
class BoundedPool {
 public:
  BoundedPool(std::size_t threads, std::size_t max_jobs) : pool_(threads), max_jobs_(max_jobs) {}
  ~BoundedPool() { pool_.join(); }
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // fn's result, or none when the queue is full.
  template <class F>
  asio::awaitable<std::optional<std::invoke_result_t<F>>> try_run(F fn) {
    using T = std::invoke_result_t<F>;
    if (jobs_.fetch_add(1, std::memory_order_acq_rel) >= max_jobs_) {
      jobs_.fetch_sub(1, std::memory_order_acq_rel);
      co_return std::nullopt;
    }
    JobSlot slot(jobs_);
    T r = co_await run_on(pool_, std::move(fn));
    co_return std::optional<T>(std::move(r));
  }

  std::size_t jobs() const { return jobs_.load(std::memory_order_acquire); }

 private:
  // Gives the place back however the job ends.
  struct JobSlot {
    std::atomic<std::size_t>& jobs;
    explicit JobSlot(std::atomic<std::size_t>& j) : jobs(j) {}
    ~JobSlot() { jobs.fetch_sub(1, std::memory_order_acq_rel); }
  };

  asio::thread_pool pool_;
  const std::size_t max_jobs_;
  std::atomic<std::size_t> jobs_{0};
};

}  // namespace dorvane
