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
    : BoundedPool(threads, {Shape{max_jobs}, Shape{max_jobs}, Shape{max_jobs}, Shape{max_jobs}}) {}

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

void BoundedPool::push(Queue queue, std::unique_ptr<Job> job, Abandon* abandon, std::uint64_t turn, bool& counted) {
  const std::size_t q = index(queue);
  const Shape& shape = shapes_[q];
  std::unique_ptr<Job> refused;  // resumed, unrun, outside the lock
  {
    std::lock_guard lk(mu_);
    Waiting& waiting = queued_[q];
    job->abandon = abandon;
    job->counted = &counted;
    if (jobs_[q].load(std::memory_order_acquire) < shape.max_jobs) {
      jobs_[q].fetch_add(1, std::memory_order_acq_rel);
      counted = true;
    } else if (shape.by_turn && !waiting.empty() && std::prev(waiting.end())->first > turn) {
      // The last turn waiting gives its place to this earlier one.
      auto last = std::prev(waiting.end());
      refused = std::move(last->second);
      waiting.erase(last);
      *refused->counted = false;
      if (refused->abandon != nullptr) refused->abandon->at_.reset();
      counted = true;
    } else {
      refused = std::move(job);
    }
    if (job) {
      std::uint64_t key = shape.by_turn ? turn : arrivals_++;
      auto at = waiting.emplace(key, std::move(job));
      if (abandon != nullptr) {
        abandon->at_ = at;
        abandon->queue_ = q;
      }
    }
  }
  if (refused) {
    refused->drop();
    return;
  }
  ready_.notify_one();
}

void BoundedPool::leave(Abandon& abandon) {
  std::unique_ptr<Job> job;
  {
    std::lock_guard lk(mu_);
    if (!abandon.at_) return;  // not queued, or taken by a thread already
    job = std::move((*abandon.at_)->second);
    queued_[abandon.queue_].erase(*abandon.at_);
    abandon.at_.reset();
    abandon.left_ = true;
  }
  job->drop();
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
      auto at = shapes_[static_cast<std::size_t>(from - queued_.begin())].newest_first ? std::prev(from->end())
                                                                                        : from->begin();
      job = std::move(at->second);
      from->erase(at);
      if (job->abandon != nullptr) job->abandon->at_.reset();
    }
    // A job whose client has gone is dropped unrun: nobody waits for its answer.
    if (Abandon* a = job->abandon; a != nullptr && a->gone_ && a->gone_()) {
      a->left_ = true;
      job->drop();
      continue;
    }
    job->run();
  }
}

}  // namespace dorvane
