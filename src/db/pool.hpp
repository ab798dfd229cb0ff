#pragma once
// The database connection pool shared by every request: at most 10 connections, each used
// by one job at a time on the pool's own worker threads, never on an io_context thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "db/sqlite.hpp"
#include "runtime/blocking.hpp"
#include "util/result.hpp"

namespace dorvane::db {

struct PoolOptions {
  size_t max_connections = 10;
  std::chrono::seconds acquire_timeout{30};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the pool and makes (and tests) its first connection.
  static Result<std::shared_ptr<Pool>> open(std::string path, PoolOptions opts = {});
  ~Pool();

  // Runs f(Connection&) on a database worker thread with a pooled connection and gives its
  // result. f returns a Result<T> (or Status); failing to get a connection gives its error.
  template <class F>
  asio::awaitable<std::invoke_result_t<F, Connection&>> run(F f) {
    using R = std::invoke_result_t<F, Connection&>;
    auto job = [self = shared_from_this(), f = std::move(f)]() mutable -> R {
      auto lease = self->acquire();
      if (!lease) return R(std::move(lease).take_error());
      R r = f(*lease->conn);
      self->release(std::move(lease.value()));
      return r;
    };
    // A named job, not a temporary inside the co_await: g++ 12 may destroy such temporaries twice.
    R r = co_await run_on(workers_, std::move(job));
    co_return r;
  }

  // The same, synchronously on the calling thread (start-up and tests).
  template <class F>
  std::invoke_result_t<F, Connection&> run_sync(F f) {
    using R = std::invoke_result_t<F, Connection&>;
    auto lease = acquire();
    if (!lease) return R(std::move(lease).take_error());
    R r = f(*lease->conn);
    release(std::move(lease.value()));
    return r;
  }

  size_t open_connections();

  // Once an administrator exists there is always one: Dorvane refuses to remove the last, and
  // nothing else writes the file while it runs. has_users answers from this flag from then on,
  // without a trip to a database thread; it is only ever set, never cleared.
  bool admin_known_to_exist() const { return admin_exists_.load(std::memory_order_acquire); }
  void note_admin_exists() { admin_exists_.store(true, std::memory_order_release); }

 private:
  struct Lease {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point idle_since;
  };

  Pool(std::string path, PoolOptions opts);
  Result<Lease> acquire();
  void release(Lease lease);

  std::string path_;
  PoolOptions opts_;
  asio::thread_pool workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Lease> idle_;
  size_t open_ = 0;  // idle plus handed out
  std::atomic<bool> admin_exists_{false};
};

}  // namespace dorvane::db
