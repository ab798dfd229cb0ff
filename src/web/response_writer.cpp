#include "web/response_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "log/logger.hpp"
#include "util/text.hpp"

namespace dorvane::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Fastest compression: pages repeat themselves so much that it already shrinks them many times
// over, at a fraction of the default level's time.
constexpr int kGzipLevel = Z_BEST_SPEED;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A quality value ("q=0.5") of one Accept-Encoding entry's parameters; 1 when there is none.
double quality(std::string_view params) {
  while (!params.empty()) {
    std::size_t semi = params.find(';');
    std::string_view p = trim_blanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string v(trim_blanks(p.substr(2)));
      char* end = nullptr;
      double q = std::strtod(v.c_str(), &end);
      return end == v.c_str() ? 0.0 : q;
    }
  }
  return 1.0;
}

bool is_html(const Response& res) {
  const std::string* type = res.header("content-type");
  return type != nullptr && type->rfind("text/html", 0) == 0;
}

// One gzip member, fed in pieces.
class Gzip {
 public:
  Gzip() {
    // 15 + 16: the largest window, with the gzip header and trailer around the deflate data.
    ok_ = deflateInit2(&z_, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Gzip() {
    if (ok_) deflateEnd(&z_);
  }
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  bool ok() const { return ok_; }

  // Compresses `in` onto the end of `out`; `finish` ends the member.
  bool feed(std::string_view in, std::string& out, bool finish) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      std::size_t used = out.size();
      std::size_t room = std::max<std::size_t>(16 * 1024, in.size() / 4);
      out.resize(used + room);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z_.avail_out = static_cast<uInt>(room);
      int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      out.resize(used + room - z_.avail_out);
      if (rc == Z_STREAM_END) return true;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      // Done with this input once it is all taken and the output had room to spare.
      if (!finish && z_.avail_in == 0 && z_.avail_out != 0) return true;
    }
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

template <class Message>
void copy_head(Message& out, const Response& res, bool keep_alive) {
  for (auto& h : res.headers) out.insert(h.name, h.value);
  for (const auto& h : kSecurityHeaders) out.set(h.name, h.value);
  out.keep_alive(keep_alive);
}

void arm(beast::tcp_stream& stream, std::chrono::milliseconds stall) {
  if (stall.count() > 0) stream.expires_after(stall);
}
void disarm(beast::tcp_stream& stream, std::chrono::milliseconds stall) {
  if (stall.count() > 0) stream.expires_never();
}

// Writes what the serializer gives (a whole message, or a head alone), each write within the
// stall limit.
template <class Serializer>
asio::awaitable<bool> write_serialized(beast::tcp_stream& stream, Serializer& sr, std::chrono::milliseconds stall) {
  bool ok = true;
  while (ok && !(sr.is_done() || (sr.is_header_done() && sr.split()))) {
    arm(stream, stall);
    auto [ec, n] = co_await http::async_write_some(stream, sr, kUseTuple);
    (void)n;
    ok = !ec;
  }
  disarm(stream, stall);
  co_return ok;
}

// Writes a buffer sequence whole, each write within the stall limit.
template <class Buffers>
asio::awaitable<bool> write_buffers(beast::tcp_stream& stream, const Buffers& buffers, std::chrono::milliseconds stall) {
  beast::buffers_suffix<Buffers> rest(buffers);
  // What the socket takes at once goes without a wait: no timer to set and clear, no trip
  // through the executor. Only the rest waits for room, within the stall limit.
  {
    boost::system::error_code ec;
    std::size_t n = stream.socket().write_some(rest, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    rest.consume(n);
  }
  bool ok = true;
  while (ok && beast::buffer_bytes(rest) > 0) {
    arm(stream, stall);
    auto [ec, n] = co_await stream.async_write_some(rest, kUseTuple);
    ok = !ec;
    rest.consume(n);
  }
  disarm(stream, stall);
  co_return ok;
}

// The whole body at once, with its length.
asio::awaitable<bool> write_whole(beast::tcp_stream& stream, Response& res, const AnswerOptions& opts) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), opts.version};
  copy_head(out, res, opts.keep_alive);
  if (opts.head) {
    out.content_length(res.body.size());
  } else {
    if (opts.gzip && res.body.size() >= kGzipMinimum && is_html(res)) {
      Gzip z;
      std::string packed;
      if (z.ok() && z.feed(res.body, packed, true)) {
        res.body = std::move(packed);
        out.set(http::field::content_encoding, "gzip");
        out.set(http::field::vary, "Accept-Encoding");
      }
    }
    out.body() = std::move(res.body);
    out.prepare_payload();
  }
  http::response_serializer<http::string_body> sr{out};
  co_return co_await write_serialized(stream, sr, opts.write_stall);
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  std::optional<double> gzip_q, any_q;
  while (!accept_encoding.empty()) {
    std::size_t comma = accept_encoding.find(',');
    std::string_view entry = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    std::size_t semi = entry.find(';');
    std::string_view coding = trim_blanks(entry.substr(0, semi));
    double q = semi == std::string_view::npos ? 1.0 : quality(entry.substr(semi + 1));
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) gzip_q = q;
    else if (coding == "*") any_q = q;
  }
  if (gzip_q) return *gzip_q > 0;
  return any_q && *any_q > 0;
}

asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response& res, const AnswerOptions& opts) {
  if (!res.stream) co_return co_await write_whole(stream, res, opts);

  std::shared_ptr<BodyStream> body = std::move(res.stream);
  auto t0 = Clock::now();
  std::string piece;
  // A HEAD answer gives the length of the whole body, so the body is made whole (and dropped).
  bool made = body->next(piece, opts.head ? std::string::npos : kBodyPiece);
  double making_ms = ms_since(t0);
  if (!made) piece.clear();  // broken before anything went out: the page is sent empty
  if (!made || body->done()) {
    res.body = std::move(piece);
    co_return co_await write_whole(stream, res, opts);
  }

  // The first piece is made and there is more: the answer goes out in chunks.
  http::response<http::empty_body> out{static_cast<http::status>(res.status), opts.version};
  copy_head(out, res, opts.keep_alive);
  std::unique_ptr<Gzip> z;
  if (opts.gzip && is_html(res)) {
    z = std::make_unique<Gzip>();
    if (z->ok()) {
      out.set(http::field::content_encoding, "gzip");
      out.set(http::field::vary, "Accept-Encoding");
    } else {
      z.reset();
    }
  }
  out.chunked(true);
  http::response_serializer<http::empty_body> head_writer{out};
  head_writer.split(true);
  auto t1 = Clock::now();
  if (!co_await write_serialized(stream, head_writer, opts.write_stall)) co_return false;
  double writing_ms = ms_since(t1);

  std::size_t made_bytes = 0, sent_bytes = 0, pieces = 0;
  std::string packed;
  for (;;) {
    bool last = body->done();
    made_bytes += piece.size();
    ++pieces;
    std::string* wire = &piece;
    if (z) {
      packed.clear();
      if (!z->feed(piece, packed, last)) co_return false;
      wire = &packed;
    }
    if (!wire->empty()) {
      sent_bytes += wire->size();
      auto t2 = Clock::now();
      auto chunk = http::make_chunk(asio::buffer(*wire));
      bool sent = co_await write_buffers(stream, chunk, opts.write_stall);
      writing_ms += ms_since(t2);
      if (!sent) co_return false;
    }
    if (last) break;
    piece.clear();
    auto t3 = Clock::now();
    made = body->next(piece, kBodyPiece);
    making_ms += ms_since(t3);
    // Broken off: the answer stops here, without its last chunk, and the connection ends.
    if (!made) co_return false;
  }
  auto t4 = Clock::now();
  auto end = http::make_chunk_last();
  bool ended = co_await write_buffers(stream, end, opts.write_stall);
  writing_ms += ms_since(t4);
  log::debug(kLogTarget, "streamed body: {} bytes in {} pieces, {} bytes sent; {:.1f} ms making it, {:.1f} ms writing",
             made_bytes, pieces, sent_bytes, making_ms, writing_ms);
  co_return ended;
}

}  // namespace dorvane::web
