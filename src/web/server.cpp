#include "web/server.hpp"

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

#include "log/logger.hpp"
#include "web/connection_limit.hpp"

#include "web/response_writer.hpp"

namespace dorvane::web {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// What one read takes from the socket while waiting for a request to start.
constexpr std::size_t kFirstReadSize = 4096;

// The completion of a connection's coroutine: whatever escaped it is logged, not lost.
void log_connection_end(std::exception_ptr escaped) {
  if (!escaped) return;
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "A connection ended with an error: {}", e.what());
  } catch (...) {
    log::error(kLogTarget, "A connection ended with an unknown exception");
  }
}

std::vector<asio::any_io_executor> g_spread;  // set once at start-up, then only read
std::size_t g_next = 0;                       // used by the accepting coroutine alone

// Where the next connection runs: the next of the spread executors, or the acceptor's.
asio::any_io_executor connection_executor(const asio::any_io_executor& acceptor) {
  if (g_spread.empty()) return acceptor;
  return g_spread[g_next++ % g_spread.size()];
}

Request to_request(http::request_parser<http::string_body>& parser, const std::string& peer) {
  auto& msg = parser.get();
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  size_t q = r.target.find('?');
  if (q == std::string::npos) {
    r.path = r.target;
  } else {
    r.path = r.target.substr(0, q);
    r.query = r.target.substr(q + 1);
  }
  for (const auto& f : msg) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  r.peer = peer;
  return r;
}

// Writes a bare answer (for requests that could not be parsed); the connection closes after it.
asio::awaitable<void> write_plain(beast::tcp_stream& stream, int status, std::string_view text,
                                  std::chrono::milliseconds stall) {
  Response res = text.empty() ? Response::empty(status) : Response::text(status, std::string(text));
  const AnswerOptions opts{11, false, false, false, stall};
  (void)co_await write_response(stream, res, opts);
}

// Waits, within the idle deadline, until the next request has begun (its first byte is in
// the buffer). False when the client closed, failed or stayed silent.
asio::awaitable<bool> await_request_start(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          std::chrono::milliseconds idle) {
  if (buffer.size() > 0) co_return true;  // pipelined: the next request is already here
  stream.expires_after(idle);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstReadSize), kUseTuple);
  buffer.commit(n);
  co_return !ec && n > 0;
}

bool normal_end(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == beast::error::timeout;
}

asio::awaitable<Response> answer(const Router& router, Request& req) {
  try {
    co_return co_await router.handle(req);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "{} {} failed: {}", req.method, req.path, e.what());
  } catch (...) {
    log::error(kLogTarget, "{} {} failed with an unknown exception", req.method, req.path);
  }
  co_return Response::empty(500);
}

// Serves one connection until it closes, the deadlines of ServerLimits on every wait.
asio::awaitable<void> serve_connection(std::shared_ptr<beast::tcp_stream> stream, std::unique_ptr<ConnectionTicket> ticket,
                                       std::string peer, std::shared_ptr<const Router> router, ServerLimits limits) {
  beast::flat_buffer buffer;
  for (;;) {
    ticket->set_waiting();
    if (!co_await await_request_start(*stream, buffer, limits.idle)) break;

    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    parser.header_limit(kHeaderLimit);
    stream->expires_after(limits.head);
    auto [ec, n] = co_await http::async_read_header(*stream, buffer, parser, kUseTuple);
    (void)n;
    // A declared length over the limit is refused as soon as the head is read; the head
    // itself is whole, so the request is still routed (and the guard still answers first).
    // (Beast reports it before marking the head done, but every field has been delivered.)
    bool too_large = ec == http::error::body_limit;
    if (ec && !too_large) {
      // A client that goes away (or runs out of time) is the normal end of a connection.
      if (normal_end(ec)) break;
      std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (seen.rfind("PRI * HTTP/2", 0) == 0) break;  // HTTP/2 preface: close unanswered
      if (ec.category() == http::make_error_code(http::error::bad_target).category())
        co_await write_plain(*stream, ec == http::error::header_limit ? 431 : 400, "", limits.write_stall);
      break;
    }
    auto& head = parser.get();
    if (head.method_string() == "PRI" && head.target() == "*") break;  // HTTP/2 preface

    Request req = to_request(parser, peer);
    bool close_after = false;
    if (too_large) {
      req.body_state = BodyState::TooLarge;
      close_after = true;
    } else if (!parser.is_done()) {
      stream->expires_after(limits.body);
      auto [bec, bn] = co_await http::async_read(*stream, buffer, parser, kUseTuple);
      (void)bn;
      if (bec == beast::error::timeout) break;  // the socket is closed: nobody to answer
      if (bec == http::error::body_limit) {
        req.body_state = BodyState::TooLarge;
        close_after = true;
      } else if (bec) {
        req.body_state = BodyState::Incomplete;
        close_after = true;
      }
    }
    stream->expires_never();
    if (req.body_state == BodyState::Complete) req.body = std::move(parser.get().body());

    ticket->set_busy();
    Response res = co_await answer(*router, req);
    bool keep_alive = !close_after && head.keep_alive();
    const std::string* accept = req.header("accept-encoding");
    bool gzip = accept != nullptr && accepts_gzip(*accept);
    AnswerOptions opts{head.version(), req.method == "HEAD", keep_alive, gzip, limits.write_stall};
    bool written = co_await write_response(*stream, res, opts);
    if (!written || !keep_alive) break;
  }
  beast::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream->socket().close(ignored);
}

}  // namespace

void spread_connections(std::vector<asio::any_io_executor> executors) { g_spread = std::move(executors); }

std::size_t connection_cap(std::size_t descriptor_limit) {
  if (descriptor_limit <= kReservedDescriptors + kMinConnections * kDescriptorsPerConnection) return kMinConnections;
  return std::min(kMaxConnections, (descriptor_limit - kReservedDescriptors) / kDescriptorsPerConnection);
}

ServerLimits default_limits() {
  ServerLimits limits;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    limits.max_connections = connection_cap(static_cast<std::size_t>(rl.rlim_cur));
  return limits;
}

asio::awaitable<boost::system::error_code> serve(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                                 ServerLimits limits) {
  auto io = acceptor.get_executor();
  auto cap = std::make_shared<ConnectionLimit>(limits.max_connections);
  for (;;) {
    // Each connection gets a strand: its request, and the directory connection the request
    // opens, then run one step at a time without locks.
    auto strand = asio::make_strand(connection_executor(io));
    auto [ec, socket] = co_await acceptor.async_accept(strand, kUseTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return ec;
      // Out of descriptors or memory (the cap should prevent it), or a connection that died
      // in the backlog: wait a moment and keep serving the others.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        asio::steady_timer t(io, std::chrono::milliseconds(100));
        co_await t.async_wait(kUseTuple);
      }
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // Writes that the socket can take at once are made without waiting (see the response
    // writer); nothing on this socket may ever block its thread.
    socket.non_blocking(true, ec);
    auto remote = socket.remote_endpoint(ec);
    std::string peer = ec ? std::string("unknown") : remote.address().to_string();

    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    std::weak_ptr<beast::tcp_stream> weak = stream;
    // Past the cap, the connection that has waited longest makes room; with none waiting,
    // this one is closed at once.
    auto ticket = cap->admit(strand, [weak] {
      if (auto s = weak.lock()) s->close();
    });
    if (!ticket) {
      stream->close();
      continue;
    }
    asio::co_spawn(strand, serve_connection(std::move(stream), std::move(ticket), std::move(peer), router, limits),
                   log_connection_end);
  }
}

}  // namespace dorvane::web
