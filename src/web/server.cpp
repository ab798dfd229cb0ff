#include "web/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <exception>

#include "log/logger.hpp"

#include "web/response_writer.hpp"

namespace dorvane::web {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "Dorvane::web";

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

Request to_request(http::request_parser<http::string_body>& parser) {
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
  return r;
}

// Writes a bare router answer (for requests that could not be parsed) and asks to close.
asio::awaitable<void> write_plain(beast::tcp_stream& stream, int status, std::string_view text) {
  http::response<http::string_body> out{static_cast<http::status>(status), 11};
  if (!text.empty()) out.set(http::field::content_type, "text/plain; charset=utf-8");
  out.body() = std::string(text);
  out.keep_alive(false);
  out.prepare_payload();
  co_await http::async_write(stream, out, kUseTuple);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    parser.header_limit(64 * 1024);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    (void)n;
    // A declared length over the limit is refused as soon as the head is read; the head
    // itself is whole, so the request is still routed (and the guard still answers first).
    // (Beast reports it before marking the head done, but every field has been delivered.)
    bool too_large = ec == http::error::body_limit;
    if (ec && !too_large) {
      // A client that goes away between requests is the normal end of a connection.
      if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
          ec == asio::error::operation_aborted)
        break;
      std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (seen.rfind("PRI * HTTP/2", 0) == 0) break;  // HTTP/2 preface: close unanswered
      if (ec.category() == http::make_error_code(http::error::bad_target).category())
        co_await write_plain(stream, ec == http::error::header_limit ? 431 : 400, "");
      break;
    }
    auto& head = parser.get();
    if (head.method_string() == "PRI" && head.target() == "*") break;  // HTTP/2 preface

    Request req = to_request(parser);
    bool close_after = false;
    if (too_large) {
      req.body_state = BodyState::TooLarge;
      close_after = true;
    } else if (!parser.is_done()) {
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kUseTuple);
      (void)bn;
      if (bec == http::error::body_limit) {
        req.body_state = BodyState::TooLarge;
        close_after = true;
      } else if (bec) {
        req.body_state = BodyState::Incomplete;
        close_after = true;
      }
    }
    if (req.body_state == BodyState::Complete) req.body = std::move(parser.get().body());

    Response res;
    try {
      res = co_await router->handle(req);
    } catch (const std::exception& e) {
      log::error(kLogTarget, "{} {} failed: {}", req.method, req.path, e.what());
      res = Response::empty(500);
    } catch (...) {
      log::error(kLogTarget, "{} {} failed with an unknown exception", req.method, req.path);
      res = Response::empty(500);
    }
    bool keep_alive = !close_after && head.keep_alive();
    const std::string* accept = req.header("accept-encoding");
    bool gzip = accept != nullptr && accepts_gzip(*accept);
    AnswerOptions opts{head.version(), req.method == "HEAD", keep_alive, gzip};
    bool written = co_await write_response(stream, res, opts);
    if (!written || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

void spread_connections(std::vector<asio::any_io_executor> executors) { g_spread = std::move(executors); }

asio::awaitable<boost::system::error_code> serve(tcp::acceptor& acceptor, std::shared_ptr<const Router> router) {
  auto io = acceptor.get_executor();
  for (;;) {
    // Each connection gets a strand: its request, and the directory connection the request
    // opens, then run one step at a time without locks.
    auto strand = asio::make_strand(connection_executor(io));
    auto [ec, socket] = co_await acceptor.async_accept(strand, kUseTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return ec;
      // Out of descriptors or memory, or a connection that died in the backlog: wait a moment
      // and keep serving the others.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        asio::steady_timer t(io, std::chrono::milliseconds(100));
        co_await t.async_wait(kUseTuple);
      }
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(strand, serve_connection(std::move(socket), router), log_connection_end);
  }
}

}  // namespace dorvane::web
