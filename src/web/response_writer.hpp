#pragma once
// Writes a handler's answer to the client. A whole body goes out with a Content-Length; a body
// made while it is sent (a page) goes out in chunks of a bounded size as it is made, so that a
// page under way holds one piece of itself, not the whole. A body that ends within its first
// piece still goes out whole. HTML bodies above a small size are gzip-compressed for a client
// that accepts gzip, streamed ones piece by piece.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "web/http.hpp"

namespace dorvane::web {

// How much of a streamed body is made before it is written.
inline constexpr std::size_t kBodyPiece = 64 * 1024;
// Bodies smaller than this go out uncompressed: gzip would save next to nothing on them.
inline constexpr std::size_t kGzipMinimum = 1024;

// True when an Accept-Encoding value accepts gzip: `gzip` (or `x-gzip`) with a quality above
// zero, or else `*` with a quality above zero.
bool accepts_gzip(std::string_view accept_encoding);

struct AnswerOptions {
  unsigned version = 11;   // the request's HTTP version (11 for 1.1)
  bool head = false;       // a HEAD request: the head of the answer only, with the whole body's length
  bool keep_alive = true;  // the connection stays open after the answer
  bool gzip = false;       // the client accepts gzip
  // When above zero: a write that sends nothing for this long fails (and the connection ends);
  // a slow reader that keeps reading is fine.
  std::chrono::milliseconds write_stall{0};
  // When above zero: the whole answer must be written within this floor plus `per_mib` for
  // every MiB of it that goes out (a streamed body earns its time piece by piece), so that a
  // client that reads a byte now and then cannot hold the connection for ever.
  std::chrono::milliseconds deadline_floor{0};
  std::chrono::milliseconds per_mib{0};
  // Called when the answer waits on the client: the socket could not take all of it at once,
  // and again after each wait that made room but left more to send.
  std::function<void()> on_wait;
};

// Writes the answer. False when the connection must end: a write failed, or a streamed body
// broke off after its first piece went out (the answer then ends without its last chunk, so
// the client can tell it is incomplete).
boost::asio::awaitable<bool> write_response(boost::beast::tcp_stream& stream, Response& res, const AnswerOptions& opts);

}  // namespace dorvane::web
