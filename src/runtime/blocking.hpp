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

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace dorvane {

namespace asio = boost::asio;

// The process-wide pool for blocking work, created on first use.
asio::thread_pool& blocking_pool();

namespace detail {

// The job that runs fn on a pool's thread, keeps its result (or its exception) and resumes the
// waiting coroutine on that coroutine's own executor. `result` is a bool for a void fn.
// Called with false, it resumes the coroutine without running fn.
template <class F, class Result, class Handler>
auto job_then_resume(F& fn, Result& result, std::exception_ptr& error, Handler handler) {
  auto work = asio::make_work_guard(asio::get_associated_executor(handler));
  return [&fn, &result, &error, handler = std::move(handler), work = std::move(work)](bool run = true) mutable {
    if (run) {
      try {
        if constexpr (std::is_same_v<Result, bool>) {
          fn();
          result = true;
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
    }
    auto ex = work.get_executor();
    asio::post(ex, std::move(handler));
  };
}

}  // namespace detail

// Runs fn on the given pool and resumes the calling coroutine on its own executor.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_on(asio::thread_pool& pool, F fn) {
  using T = std::invoke_result_t<F>;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  std::exception_ptr error;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) { asio::post(pool, detail::job_then_resume(fn, result, error, std::move(handler))); },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  return run_on(blocking_pool(), std::move(fn));
}

// A pool of a few threads with four bounded queues, taken in order: a job of the first queue
// is always taken before those of the second, a job of the second before those of the third,
// and so on, so work that must not wait (an administrator signing in) passes work that can (a
// client that keeps guessing). A job that would make more than its queue's `max_jobs` running
// or waiting there is refused at once instead of queued; each queue has its own bound, so a
// full later queue never refuses a job of an earlier one.
//
// Within a queue the oldest job goes first; in a queue shaped `newest_first`, the newest; in a
// queue shaped `by_turn`, the one with the earliest turn its caller gave (for work asked for
// again and again by one client, the time of its first ask, so that a retry keeps its place).
// A full `by_turn` queue takes a job whose turn comes before that of its last waiting job, which
// is then refused in its place.
//
// A job asked for on behalf of a client may be given an Abandon: the job is then dropped unrun
// when its client has gone by the time its turn comes, or at once when the caller leaves.
class BoundedPool {
 public:
  enum class Queue { First, Second, Third, Fourth };
  static constexpr std::size_t kQueues = 4;
  struct Shape {
    std::size_t max_jobs = 0;
    bool newest_first = false;
    bool by_turn = false;
  };
  class Abandon;

  // Every queue with the same bound, oldest first.
  BoundedPool(std::size_t threads, std::size_t max_jobs);
  BoundedPool(std::size_t threads, std::array<Shape, kQueues> shapes);
  ~BoundedPool();
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // fn's result, or none when its queue is full (or it was refused to make room for an earlier
  // turn) or it was abandoned (then `abandon->left()`). fn runs on one of the pool's threads;
  // the calling coroutine resumes on its own executor. `turn` orders a `by_turn` queue.
  template <class F>
  asio::awaitable<std::optional<std::invoke_result_t<F>>> try_run(F fn, Queue queue = Queue::First,
                                                                  Abandon* abandon = nullptr,
                                                                  std::uint64_t turn = 0) {
    using T = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<T>, "a job of the pool gives a result");
    std::optional<T> result;
    std::exception_ptr error;
    bool counted = false;  // the job holds one of its queue's places; set by the pool
    {
      // The place goes back however the coroutine leaves here.
      JobSlot slot(jobs_[index(queue)], counted);
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [&](auto handler) {
            push(queue, make_job(detail::job_then_resume(fn, result, error, std::move(handler))), abandon, turn,
                 counted);
          },
          asio::use_awaitable);
    }
    if (error) std::rethrow_exception(error);
    co_return std::move(result);
  }

  // Jobs running or waiting, in all queues or in one.
  std::size_t jobs() const {
    return jobs(Queue::First) + jobs(Queue::Second) + jobs(Queue::Third) + jobs(Queue::Fourth);
  }
  std::size_t jobs(Queue queue) const { return jobs_[index(queue)].load(std::memory_order_acquire); }

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;   // runs the work, then resumes its caller
    virtual void drop() = 0;  // resumes its caller, the work unrun
    Abandon* abandon = nullptr;
    bool* counted = nullptr;  // in the caller's frame
  };
  template <class F>
  struct JobOf final : Job {
    F f;
    explicit JobOf(F&& fn) : f(std::move(fn)) {}
    void run() override { f(true); }
    void drop() override { f(false); }
  };
  template <class F>
  static std::unique_ptr<Job> make_job(F&& fn) {
    return std::make_unique<JobOf<std::decay_t<F>>>(std::forward<F>(fn));
  }

  // Gives the place back, when the job held one, however the job ends.
  struct JobSlot {
    std::atomic<std::size_t>& jobs;
    const bool& counted;
    JobSlot(std::atomic<std::size_t>& j, const bool& c) : jobs(j), counted(c) {}
    ~JobSlot() {
      if (counted) jobs.fetch_sub(1, std::memory_order_acq_rel);
    }
  };

  // The waiting jobs of a queue by their key: the order of arrival, or the turn.
  using Waiting = std::multimap<std::uint64_t, std::unique_ptr<Job>>;

  static std::size_t index(Queue q) { return static_cast<std::size_t>(q); }
  void push(Queue queue, std::unique_ptr<Job> job, Abandon* abandon, std::uint64_t turn, bool& counted);
  void leave(Abandon& abandon);
  void work();

  const std::array<Shape, kQueues> shapes_;
  std::array<std::atomic<std::size_t>, kQueues> jobs_{};
  std::mutex mu_;
  std::condition_variable ready_;
  std::array<Waiting, kQueues> queued_;
  std::uint64_t arrivals_ = 0;  // the key of the next job of a queue in arrival order
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// How a job asked for on behalf of a client stops waiting once that client has gone: `gone` is
// asked (on a pool thread) when the job's turn comes, and leave() drops it at once while it
// still waits. Lives, with its pool, longer than the try_run() it is given to, and leave() is
// not called once that has returned.
class BoundedPool::Abandon {
 public:
  Abandon(BoundedPool& pool, std::function<bool()> gone) : pool_(pool), gone_(std::move(gone)) {}
  Abandon(const Abandon&) = delete;
  Abandon& operator=(const Abandon&) = delete;

  void leave() { pool_.leave(*this); }
  // The job was dropped unrun because its client had gone (read once try_run() has returned).
  bool left() const { return left_; }

 private:
  friend class BoundedPool;
  BoundedPool& pool_;
  const std::function<bool()> gone_;
  // Where its job waits (under the pool's lock), while it does.
  std::optional<Waiting::iterator> at_;
  std::size_t queue_ = 0;
  bool left_ = false;
};

}  // namespace dorvane
