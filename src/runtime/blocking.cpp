#include "runtime/blocking.hpp"

#include <algorithm>
#include <thread>

namespace dorvane {

asio::thread_pool& blocking_pool() {
  // Name resolution and probes wait on the network, not the processor: several at once.
  static asio::thread_pool pool(std::max(4u, 2 * std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace dorvane
