#include "runtime/blocking.hpp"

#include <algorithm>
#include <thread>

namespace dorvane {

asio::thread_pool& blocking_pool() {
  // Name resolution and probes wait on the network, not the processor: several at once.
  static asio::thread_pool pool(std::max(4u, 2 * std::thread::hardware_concurrency()));
  return pool;
}

BoundedPool::BoundedPool(std::size_t threads, std::size_t max_jobs)
    : BoundedPool(threads, {Shape{max_jobs}, Shape{max_jobs}, Shape{max_jobs}}) {}

BoundedPool::BoundedPool(std::size_t threads, std::array<Shape, kQueues> shapes) : shapes_(shapes) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

BoundedPool::~BoundedPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void BoundedPool::push(Queue queue, std::unique_ptr<Job> job) {
  {
    std::lock_guard lk(mu_);
    queued_[index(queue)].push_back(std::move(job));
  }
  ready_.notify_one();
}

void BoundedPool::work() {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lk(mu_);
      // Jobs still queued when the pool is stopped are run first: each one has a waiting
      // coroutine to resume.
      auto next = [this] {
        return std::find_if(queued_.begin(), queued_.end(), [](const auto& q) { return !q.empty(); });
      };
      ready_.wait(lk, [&] { return stopping_ || next() != queued_.end(); });
      auto from = next();
      if (from == queued_.end()) return;
      if (shapes_[static_cast<std::size_t>(from - queued_.begin())].newest_first) {
        job = std::move(from->back());
        from->pop_back();
      } else {
        job = std::move(from->front());
        from->pop_front();
      }
    }
    job->run();
  }
}

}  // namespace dorvane
