#pragma once
// A router served the way the app serves it (with the app's limits, or the test's own), on a
// free port of 127.0.0.1 by two threads of its own, for the tests of the web room. Stopped and
// joined when destroyed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "web/router.hpp"
#include "web/server.hpp"

namespace dorvane::test {

class ServedRouter {
 public:
  explicit ServedRouter(std::shared_ptr<web::Router> router, web::ServerLimits limits = web::default_limits())
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    boost::asio::co_spawn(io_, web::serve(acceptor_, std::move(router), limits), boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ServedRouter() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  ServedRouter(const ServedRouter&) = delete;
  ServedRouter& operator=(const ServedRouter&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

}  // namespace dorvane::test
