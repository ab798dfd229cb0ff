#include "runtime/blocking.hpp"

#include <algorithm>
#include <thread>

namespace dorvane {

asio::thread_pool& blocking_pool() {
  // Enough threads that a few slow bcrypt hashes never hold up name resolution.
  static asio::thread_pool pool(std::max(4u, 2 * std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace dorvane
