#include "db/pool.hpp"

namespace dorvane::db {

Pool::Pool(std::string path, PoolOptions opts)
    : path_(std::move(path)), opts_(opts), workers_(opts.max_connections) {}

Pool::~Pool() { workers_.join(); }

Result<std::shared_ptr<Pool>> Pool::open(std::string path, PoolOptions opts) {
  std::shared_ptr<Pool> pool(new Pool(std::move(path), opts));
  auto first = pool->acquire();
  if (!first) return std::move(first).take_error();
  pool->release(std::move(first.value()));
  return pool;
}

size_t Pool::open_connections() {
  std::lock_guard lk(mu_);
  return open_;
}

Result<Pool::Lease> Pool::acquire() {
  using clock = std::chrono::steady_clock;
  std::unique_lock lk(mu_);
  auto deadline = clock::now() + opts_.acquire_timeout;
  for (;;) {
    auto now = clock::now();
    // Hand out the most recently used idle connection that is neither stale nor too old, and
    // that still answers a trivial statement. The test runs outside the pool's lock, so that
    // it never holds up the other jobs.
    while (!idle_.empty()) {
      Lease l = std::move(idle_.back());
      idle_.pop_back();
      bool usable = now - l.idle_since < opts_.idle_timeout && now - l.created < opts_.max_lifetime;
      lk.unlock();
      if (usable && l.conn->alive()) return l;
      l.conn.reset();
      lk.lock();
      --open_;
      cv_.notify_one();
    }
    if (open_ < opts_.max_connections) {
      ++open_;
      lk.unlock();
      auto conn = Connection::open(path_);
      lk.lock();
      if (!conn) {
        --open_;
        cv_.notify_one();
        return std::move(conn).take_error();
      }
      return Lease{std::move(conn.value()), clock::now(), clock::now()};
    }
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= opts_.max_connections)
      return fail("pool timed out while waiting for an open connection");
  }
}

void Pool::release(Lease lease) {
  auto now = std::chrono::steady_clock::now();
  std::unique_lock lk(mu_);
  if (now - lease.created >= opts_.max_lifetime) {
    --open_;
    lk.unlock();
    lease.conn.reset();
    cv_.notify_one();
    return;
  }
  lease.idle_since = now;
  idle_.push_back(std::move(lease));
  lk.unlock();
  cv_.notify_one();
}

}  // namespace dorvane::db
