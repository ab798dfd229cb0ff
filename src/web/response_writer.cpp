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

// The deadlines of one answer's writes: each write within the stall limit, all of them within
// the answer's own deadline, which grows with the bytes handed to the socket.
class WriteDeadline {
 public:
  explicit WriteDeadline(const AnswerOptions& opts)
      : opts_(opts), deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(opts.deadline_floor)) {}

  // `bytes` more go out in this answer.
  void allow(std::size_t bytes) {
    if (opts_.deadline_floor.count() <= 0) return;
    constexpr double kMiB = 1024.0 * 1024.0;
    std::chrono::duration<double, std::milli> more(static_cast<double>(opts_.per_mib.count()) *
                                                   static_cast<double>(bytes) / kMiB);
    deadline_ += std::chrono::duration_cast<Clock::duration>(more);
  }
  // Before a write that waits: the nearer of the stall limit and the answer's deadline. While
  // it waits, a close (at a deadline, or to make room for another connection) resets the
  // connection: what the socket still holds of the answer is dropped at once instead of being
  // sent on, for as long as the client cares to take, after the connection is gone.
  void arm(beast::tcp_stream& stream) {
    const bool stall = opts_.write_stall.count() > 0, overall = opts_.deadline_floor.count() > 0;
    if (!stall && !overall) return;
    Clock::time_point at = overall ? deadline_ : Clock::time_point::max();
    if (stall) at = std::min(at, Clock::now() + std::chrono::duration_cast<Clock::duration>(opts_.write_stall));
    if (!armed_) {
      boost::system::error_code ignored;
      stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    }
    stream.expires_at(at);
    armed_ = true;
  }
  // After it: a close is an orderly one again.
  void disarm(beast::tcp_stream& stream) {
    if (!armed_) return;
    stream.expires_never();
    boost::system::error_code ignored;
    stream.socket().set_option(asio::socket_base::linger(false, 0), ignored);
    armed_ = false;
  }
  void waiting_on_client() const {
    if (opts_.on_wait) opts_.on_wait();
  }

 private:
  const AnswerOptions& opts_;
  Clock::time_point deadline_;
  bool armed_ = false;
};

// The serializer has given all it is to give: the whole message, or the head of a split one.
template <class Serializer>
bool finished(Serializer& sr) {
  return sr.is_done() || (sr.is_header_done() && sr.split());
}

// Writes what the serializer gives (a whole message, or a head alone). What the socket takes at
// once goes without a wait; the rest waits for room, within the deadlines.
template <class Serializer>
asio::awaitable<bool> write_serialized(beast::tcp_stream& stream, Serializer& sr, WriteDeadline& deadline) {
  while (!finished(sr)) {
    boost::system::error_code ec;
    std::size_t n = http::write_some(stream.socket(), sr, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) co_return false;
    if (n == 0) break;
  }
  bool ok = true;
  while (ok && !finished(sr)) {
    deadline.waiting_on_client();
    deadline.arm(stream);
    auto [ec, n] = co_await http::async_write_some(stream, sr, kUseTuple);
    (void)n;
    ok = !ec;
  }
  deadline.disarm(stream);
  co_return ok;
}

// Writes a buffer sequence whole, the same way.
template <class Buffers>
asio::awaitable<bool> write_buffers(beast::tcp_stream& stream, const Buffers& buffers, WriteDeadline& deadline) {
  beast::buffers_suffix<Buffers> rest(buffers);
  // What the socket takes at once goes without a wait: no timer to set and clear, no trip
  // through the executor. Only the rest waits for room, within the deadlines.
  {
    boost::system::error_code ec;
    std::size_t n = stream.socket().write_some(rest, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    rest.consume(n);
  }
  bool ok = true;
  while (ok && beast::buffer_bytes(rest) > 0) {
    deadline.waiting_on_client();
    deadline.arm(stream);
    auto [ec, n] = co_await stream.async_write_some(rest, kUseTuple);
    ok = !ec;
    rest.consume(n);
  }
  deadline.disarm(stream);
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
  WriteDeadline deadline(opts);
  deadline.allow(out.body().size());
  http::response_serializer<http::string_body> sr{out};
  co_return co_await write_serialized(stream, sr, deadline);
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
    if (ascii_iequals(coding, "gzip") || ascii_iequals(coding, "x-gzip")) gzip_q = q;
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
  WriteDeadline deadline(opts);
  auto t1 = Clock::now();
  if (!co_await write_serialized(stream, head_writer, deadline)) co_return false;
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
      deadline.allow(wire->size());
      auto t2 = Clock::now();
      auto chunk = http::make_chunk(asio::buffer(*wire));
      bool sent = co_await write_buffers(stream, chunk, deadline);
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
  bool ended = co_await write_buffers(stream, end, deadline);
  writing_ms += ms_since(t4);
  log::debug(kLogTarget, "streamed body: {} bytes in {} pieces, {} bytes sent; {:.1f} ms making it, {:.1f} ms writing",
             made_bytes, pieces, sent_bytes, making_ms, writing_ms);
  co_return ended;
}

}  // namespace dorvane::web
