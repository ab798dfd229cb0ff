#pragma once
// The HTTP/1.1 server: accepts connections and serves each as a coroutine of its own, on a
// strand of its own, with keep-alive; a connection that opens with the HTTP/2 preface is
// closed unanswered.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <vector>

#include "web/router.hpp"

namespace dorvane::web {

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// Connections accepted from then on are spread over these executors in turn, instead of all
// running on the acceptor's. Start-up gives one io_context per thread: a connection, its page
// and its directory connection then run on one thread, without hand-overs between threads.
// Called once, before serve().
void spread_connections(std::vector<asio::any_io_executor> executors);

// Serves connections accepted on the acceptor until accepting fails for good; gives that error.
asio::awaitable<boost::system::error_code> serve(asio::ip::tcp::acceptor& acceptor,
                                                 std::shared_ptr<const Router> router);

// Serves one accepted connection until it closes.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router);

}  // namespace dorvane::web
