#include "web/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <string_view>

#include "log/logger.hpp"
#include "util/environment.hpp"
#include "util/text.hpp"
#include "web/body_budget.hpp"
#include "web/bytes_acked.hpp"
#include "web/connection_limit.hpp"
#include "web/connection_link.hpp"
#include "web/request_head.hpp"
#include "web/response_writer.hpp"

namespace dorvane::web {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// What one read takes from the socket while waiting for a request to start, and while its
// head comes in.
constexpr std::size_t kFirstReadSize = 4096;
// What one read takes while a body comes in, and the piece of it that the parser hands over.
constexpr std::size_t kBodyReadSize = 16 * 1024;
// A connection's read buffer holds a head (up to its limit) and one read beyond it.
constexpr std::size_t kReadBufferLimit = kHeaderLimit + kBodyReadSize;

using Clock = std::chrono::steady_clock;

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

// The last entry of the first header of that name, trimmed; empty without one. A proxy that
// appends to a list puts its own word last.
std::string last_entry(const Request& r, std::string_view name) {
  const std::string* value = r.header(name);
  if (value == nullptr) return {};
  std::string_view v = *value;
  auto comma = v.rfind(',');
  return std::string(trim_blanks(comma == std::string_view::npos ? v : v.substr(comma + 1)));
}

// What a trusted proxy says of the request: its client, and how the browser reached it.
void take_forwarding(Request& r, const TrustedProxies* proxies) {
  r.client = r.peer;
  if (proxies == nullptr || !proxies->trusts(r.peer)) return;
  std::vector<std::string_view> forwarded_for;
  for (const auto& h : r.headers)
    if (ascii_iequals(h.name, "x-forwarded-for")) forwarded_for.push_back(h.value);
  r.client = proxies->client(r.peer, forwarded_for);
  if (r.client != r.peer) r.via = r.peer;
  r.https = ascii_iequals(last_entry(r, "x-forwarded-proto"), "https");
  if (std::string host = last_entry(r, "x-forwarded-host"); !host.empty()) r.authority = std::move(host);
}

Request to_request(RequestParser& parser, const std::string& peer, const TrustedProxies* proxies) {
  auto& msg = parser.get();
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  // An absolute-form target names its authority, which takes the place of Host.
  if (auto absolute = absolute_target(r.target)) {
    r.authority = std::move(absolute->authority);
    r.target = std::move(absolute->origin_form);
  }
  size_t q = r.target.find('?');
  if (q == std::string::npos) {
    r.path = r.target;
  } else {
    r.path = r.target.substr(0, q);
    r.query = r.target.substr(q + 1);
  }
  for (const auto& f : msg) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  r.peer = peer;
  take_forwarding(r, proxies);
  return r;
}

// Writes a bare answer (for requests that could not be taken); the connection closes after it.
asio::awaitable<void> write_plain(beast::tcp_stream& stream, int status, std::string_view text,
                                  const ServerLimits& limits) {
  Response res = text.empty() ? Response::empty(status) : Response::text(status, std::string(text));
  AnswerOptions opts{11, false, false, false, limits.write_stall, limits.answer_floor, limits.answer_per_mib, {}};
  (void)co_await write_response(stream, res, opts);
}

std::string_view buffered(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Waits, within the idle deadline, until the next request has begun (its first byte is in
// the buffer). False when the client closed, failed or stayed silent. The cap is told that the
// request has begun only if its head has to be waited for (read_head): a head that came whole
// goes from idle to busy in one step, one look at the cap's shared table fewer.
asio::awaitable<bool> await_request_start(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          std::chrono::milliseconds idle, bool& begun_untold) {
  if (buffer.size() > 0) co_return true;  // pipelined: the next request is already here
  stream.expires_after(idle);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstReadSize), kUseTuple);
  buffer.commit(n);
  if (ec || n == 0) co_return false;
  begun_untold = true;
  co_return true;
}

enum class HeadRead { Whole, Gone, TooLong, Refused, Handshake };

// Reads, within the head deadline, until the buffer begins with a whole head; its length goes
// to `size`. Empty lines before the request line are taken off the buffer (request_head.hpp).
// The raw bytes of the head are then there to be looked at before they are parsed. Bytes that
// cannot begin an accepted head end the wait at once (see HeadScan). Each piece that comes in
// is progress for the connection cap, but the head deadline stays where it is.
asio::awaitable<HeadRead> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    std::chrono::milliseconds limit, ConnectionTicket& ticket, HeadScan& scan,
                                    std::size_t& size, bool& begun_untold) {
  stream.expires_after(limit);
  std::size_t from = 0;
  std::size_t empty_lines = 0;  // skipped before the request line; their bytes count in the limit
  for (;;) {
    std::string_view seen = buffered(buffer);
    while (empty_lines < kLeadingEmptyLines && seen.size() >= 2 && seen.substr(0, 2) == "\r\n" && from == 0) {
      buffer.consume(2);
      ++empty_lines;
      seen = buffered(buffer);
    }
    const std::size_t skipped = 2 * empty_lines;
    // A carriage return alone may be the start of another empty line: wait for the next byte.
    bool partial = from == 0 && empty_lines < kLeadingEmptyLines && seen == "\r";
    if (!partial) {
      switch (scan.catch_up(seen)) {
        case HeadScan::Refused:
          co_return HeadRead::Refused;
        case HeadScan::Handshake:
          co_return HeadRead::Handshake;
        case HeadScan::Open:
          break;
      }
      size = find_head_end(seen, from);
      if (size != std::string_view::npos)
        co_return size + skipped > kHeaderLimit ? HeadRead::TooLong : HeadRead::Whole;
      if (seen.size() + skipped >= kHeaderLimit) co_return HeadRead::TooLong;
      from = seen.size() < 3 ? 0 : seen.size() - 3;
    }
    if (begun_untold) {
      begun_untold = false;
      ticket.progress();
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstReadSize), kUseTuple);
    if (ec || n == 0) co_return HeadRead::Gone;
    buffer.commit(n);
    ticket.progress();
  }
}

// True when the request asks for "100 Continue" before it sends its body: HTTP/1.1 with
// `Expect: 100-continue`. (HTTP/1.0 has no interim answers.)
bool expects_continue(const RequestParser& parser) {
  const auto& head = parser.get();
  if (head.version() < 11) return false;
  auto expect = head.find(http::field::expect);
  return expect != head.end() && ascii_iequals(trim_blanks(expect->value()), "100-continue");
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The body of one request, read from the connection only when the router asks for it. Whatever
// is left unread when the answer is ready is read and dropped (within the body limit and
// deadline), so that the connection can go on to its next request; but a client that waits for
// "100 Continue" before it sends its body is sent that only when the body is first read, and
// when the answer goes out without it the connection closes instead of waiting for a body that
// will not come.
class BodyReader final : public BodySource {
 public:
  // `taken` is called once the body the route asked for has been read whole: nothing reads the
  // socket from then on until the answer is written.
  BodyReader(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser, ConnectionTicket& ticket,
             BodyBudget& budget, Clock::time_point deadline, std::chrono::milliseconds write_stall, bool too_large,
             std::function<void()> taken)
      : stream_(stream), buffer_(buffer), parser_(parser), ticket_(ticket), taken_(std::move(taken)), deadline_(deadline),
        write_stall_(write_stall), awaits_continue_(expects_continue(parser) && !parser.is_done()),
        state_(too_large ? State::Failed : State::Unread), failure_(BodyState::TooLarge),
        held_(budget, too_large ? 0 : declared_or_limit(parser), parser.is_header_done() && parser.content_length()) {}
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  asio::awaitable<BodyState> read(std::size_t most) override {
    if (state_ == State::Failed) co_return failure_;
    if (state_ != State::Unread) co_return BodyState::Complete;
    // A declared length past the route's limit is refused before a byte of the body is read
    // (and before "100 Continue" would ask for it).
    auto length = parser_.content_length();
    BodyState got = BodyState::TooLarge;
    if (!length || *length <= most) {
      got = BodyState::Incomplete;  // unless "100 Continue", when it is awaited, goes out
      if (!awaits_continue_ || co_await send_continue()) got = co_await pump(true, most);
    }
    state_ = got == BodyState::Complete ? State::Whole : State::Failed;
    failure_ = got;
    if (got == BodyState::Complete && taken_) taken_();
    // A body that failed is answered without its bytes: its share goes back to the budget now,
    // not once the answer has been written.
    if (got != BodyState::Complete) held_.release();
    co_return got;
  }
  std::string_view bytes() const override { return held_.bytes(); }
  void release() override { held_.release(); }

  // True when the whole body has been taken from the connection: read, or now dropped. A body
  // still held back for "100 Continue" is not asked for: the connection closes after the answer.
  asio::awaitable<bool> finish() {
    if (state_ == State::Unread && awaits_continue_) state_ = State::Failed;
    if (state_ == State::Unread) {
      BodyState dropped = co_await pump(false, kBodyLimit);
      state_ = dropped == BodyState::Complete ? State::Whole : State::Failed;
    }
    co_return state_ == State::Whole;
  }

 private:
  enum class State { Unread, Whole, Failed };

  // The interim answer, within the write stall limit; false when it could not be written.
  asio::awaitable<bool> send_continue() {
    awaits_continue_ = false;
    stream_.expires_after(write_stall_);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kUseTuple);
    stream_.expires_never();
    co_return !ec && n == kContinue.size();
  }

  static std::size_t declared_or_limit(RequestParser& parser) {
    if (!parser.is_header_done()) return 0;
    auto length = parser.content_length();
    return length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyLimit)) : kBodyLimit;
  }

  // Feeds the parser from the connection until the body has ended, keeping its bytes (at most
  // `most` of them) or dropping them.
  asio::awaitable<BodyState> pump(bool keep, std::size_t most) {
    BodyState result = BodyState::Complete;
    if (parser_.is_done()) co_return result;  // no body at all
    ticket_.receiving();  // it is the client's turn: the request is not whole yet
    parser_.eager(true);
    stream_.expires_at(deadline_);
    bool need_input = buffer_.size() == 0;
    while (!parser_.is_done()) {
      if (need_input) {
        std::size_t room = std::min(kBodyReadSize, buffer_.max_size() - buffer_.size());
        if (room == 0) {
          result = BodyState::Incomplete;
          break;
        }
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), kUseTuple);
        if (ec || n == 0) {
          result = BodyState::Incomplete;
          break;
        }
        buffer_.commit(n);
        ticket_.progress();
        need_input = false;
      }
      auto& body = parser_.get().body();
      body.data = piece_.data();
      body.size = piece_.size();
      boost::system::error_code ec;
      buffer_.consume(parser_.put(buffer_.data(), ec));
      std::size_t got = piece_.size() - body.size;
      if (keep && got > most - held_.bytes().size()) {
        result = BodyState::TooLarge;
        break;
      }
      if (got > 0 && keep && !held_.append(piece_.data(), got)) {
        result = BodyState::OverBudget;
        break;
      }
      if (ec == http::error::need_buffer) continue;  // the piece is full; more is buffered
      if (ec == http::error::need_more || (!ec && !parser_.is_done())) {
        need_input = true;
        continue;
      }
      if (ec) {
        result = ec == http::error::body_limit ? BodyState::TooLarge : BodyState::Incomplete;
        break;
      }
    }
    stream_.expires_never();
    ticket_.set_busy();
    co_return result;
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  ConnectionTicket& ticket_;
  const std::function<void()> taken_;
  const Clock::time_point deadline_;
  const std::chrono::milliseconds write_stall_;
  bool awaits_continue_;  // the client waits for "100 Continue", not sent yet
  State state_;
  BodyState failure_;
  HeldBody held_;
  // Where the parser hands over each piece of the body; only the bytes it writes are read, so
  // it is not cleared for every request (most have no body).
  std::array<char, kBodyReadSize> piece_;
};

// Watching for the client's end while a request is answered: from when the request is whole
// (its body read, when the route reads one) until the answer is ready to be written. The watch
// is armed from the strand's next turn, so only a request that waits for something (the store,
// a directory, a place) arms it.
class HangUpWatch {
 public:
  HangUpWatch(ConnectionLink& link, asio::any_io_executor strand) : link_(link), strand_(std::move(strand)) {}
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;
  ~HangUpWatch() { stop(); }
  void start() {
    if (on_) return;
    on_ = true;
    link_.watch_soon(strand_);
  }
  void stop() {
    if (!on_) return;
    on_ = false;
    link_.stop_watching_soon();
  }

 private:
  ConnectionLink& link_;
  const asio::any_io_executor strand_;
  bool on_ = false;
};

asio::awaitable<Response> answer(const Router& router, Request& req) {
  try {
    co_return co_await router.handle(req);
  } catch (const boost::system::system_error& e) {
    // A wait cancelled because the client has gone, thrown by a handler: nobody to tell.
    if (e.code() == asio::error::operation_aborted && req.cancel && req.cancel->gone()) co_return Response::empty(500);
    log::error(kLogTarget, "{} {} failed: {}", req.method, req.path, e.what());
  } catch (const std::exception& e) {
    log::error(kLogTarget, "{} {} failed: {}", req.method, req.path, e.what());
  } catch (...) {
    log::error(kLogTarget, "{} {} failed with an unknown exception", req.method, req.path);
  }
  co_return Response::empty(500);
}

// Answers the request, and abandons it when the connection goes while the answer is made (its
// client hung up, or the cap closed it to make room): its socket is closed at once (nothing
// will be written to it) and the connection's cancellation signal is emitted, so that whatever
// the request waits for then ends: a directory operation ends, and its directory connection
// with it, unless it has sent a change (see ldap/client.hpp). The handler goes on from there to
// its end, without an exception at each later step. The request keeps what the guard left it
// (its page place) until its handler ends: a page that sent no change ends within moments and
// gives its place back then; a change that runs on keeps its place, so that the places, the
// directory connections and the descriptors stay within their bounds whatever clients do.
// `gone` tells whether the connection went meanwhile.
asio::awaitable<Response> answer_while_there(const Router& router, Request& req, ConnectionLink& link,
                                             beast::tcp_stream& stream, bool& gone) {
  gone = false;
  link.answering([&link, &stream, &gone] {
    gone = true;
    beast::error_code ignored;
    stream.socket().close(ignored);
    link.cancel(kClientGone);
  });
  Response res = co_await answer(router, req);
  link.answered();
  co_return res;
}

// Serves one connection until it closes, the deadlines of ServerLimits on every wait.
//
// Its place under the connection cap follows whose turn it is: while the server makes its
// answer (the guard, the handler, the database, the directory) it is busy and never closed to
// make room; while it waits on its client (for a request, for the rest of a head or body, or for
// room to write its answer) it may be (see connection_limit.hpp for which goes first). Every
// piece of a head or body that comes in, and every write of the answer, is progress.
asio::awaitable<void> serve_connection(std::shared_ptr<beast::tcp_stream> stream, std::unique_ptr<ConnectionTicket> ticket,
                                       std::shared_ptr<ConnectionLink> link, std::string peer,
                                       std::shared_ptr<const Router> router, ServerLimits limits,
                                       std::shared_ptr<BodyBudget> budget) {
  // However the coroutine ends, its link is told before the ticket and the socket go.
  struct LinkEnd {
    ConnectionLink& link;
    ~LinkEnd() { link.closed(); }
  } link_end{*link};
  // A request abandoned by its client is told by the connection's cancellation signal (see
  // answer_while_there); the waits after it are not cancelled again.
  co_await asio::this_coro::throw_if_cancelled(false);
  beast::flat_buffer buffer(kReadBufferLimit);
  // The cap hears of an answer going out only once it waits on its client: an answer the socket
  // takes at once goes from busy to idle in one step.
  struct AnswerTurn {
    ConnectionTicket* ticket;
    bool signed_in = false;
    bool told = false;
  } turn{ticket.get()};
  const std::function<void()> on_wait = [&turn] {
    if (turn.told) return turn.ticket->progress();
    turn.told = true;
    turn.ticket->answering(turn.signed_in);
  };
  for (;;) {
    bool begun_untold = false;
    if (!co_await await_request_start(*stream, buffer, limits.idle, begun_untold)) break;
    ticket->request_read();

    std::size_t head_size = 0;
    HeadScan scan;
    HeadRead got = co_await read_head(*stream, buffer, limits.head, *ticket, scan, head_size, begun_untold);
    // The client went away or ran out of time, or sent TLS to this plain port.
    if (got == HeadRead::Gone || got == HeadRead::Handshake) break;
    if (got == HeadRead::Refused) {
      co_await write_plain(*stream, 400, scan.reason(), limits);
      break;
    }
    if (got == HeadRead::TooLong) {
      co_await write_plain(*stream, 431, "", limits);
      break;
    }
    RequestParser parser;
    parser.body_limit(kBodyLimit);
    parser.header_limit(kHeaderLimit);
    HeadVerdict verdict = take_head(buffered(buffer).substr(0, head_size), parser);
    buffer.consume(head_size);
    if (verdict.kind == HeadVerdict::Preface) break;  // HTTP/2: close unanswered
    if (verdict.kind == HeadVerdict::Refused) {
      co_await write_plain(*stream, verdict.status, verdict.text, limits);
      break;
    }
    stream->expires_never();

    const auto& head = parser.get();
    HangUpWatch hang_up(*link, stream->get_executor());
    BodyReader body(*stream, buffer, parser, *ticket, *budget, Clock::now() + limits.body, limits.write_stall,
                    verdict.kind == HeadVerdict::TooLarge, [&hang_up] { hang_up.start(); });
    Request req = to_request(parser, peer, limits.trusted_proxies.get());
    req.body_source = &body;
    req.cancel = link;

    ticket->set_busy();
    // Without a body the request is whole: nothing reads the socket until the answer is made.
    if (parser.is_done()) hang_up.start();
    bool gone = false;
    Response res = co_await answer_while_there(*router, req, *link, *stream, gone);
    hang_up.stop();
    if (gone) break;  // its socket is closed: nothing to write to
    // A body the route did not take is dropped before the answer, so that the next request on
    // the connection is read from where it begins; one that cannot be (over the limit, broken
    // off, refused) ends the connection after the answer.
    bool whole = co_await body.finish();
    // A server that stops closes each connection after its answer.
    bool keep_alive = whole && head.keep_alive() && !ticket->stopping();
    const std::string* accept = req.header("accept-encoding");
    bool gzip = accept != nullptr && accepts_gzip(*accept);
    AnswerOptions opts{head.version(),       req.method == "HEAD",  keep_alive, gzip, limits.write_stall,
                       limits.answer_floor, limits.answer_per_mib, on_wait};
    // From the answer's first wait on its client, what counts for the cap is what the client
    // takes of it; one to a signed-in request is the last to be closed among those that move.
    turn.signed_in = req.signed_in;
    turn.told = false;
    bool written = co_await write_response(*stream, res, opts);
    if (!written || !keep_alive) break;
    ticket->answered();  // the client's turn again
  }
  // The link and the place go first, so that the descriptor is never looked at once it has been
  // closed.
  link->closed();
  ticket.reset();
  beast::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream->socket().close(ignored);
}

}  // namespace

std::size_t connection_cap(std::size_t descriptor_limit) {
  if (descriptor_limit <= kReservedDescriptors + kMinConnections * kDescriptorsPerConnection) return kMinConnections;
  return std::min(kMaxConnections, (descriptor_limit - kReservedDescriptors) / kDescriptorsPerConnection);
}

void defer_accept(tcp::acceptor& acceptor) {
  const int seconds = static_cast<int>(kDeferAccept.count());
  ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

std::size_t raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    // A hard limit of "unlimited" cannot be the soft one (the kernel's nr_open bounds it): the
    // soft limit then stays where it was.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(rl.rlim_cur);
}

ServerLimits default_limits() {
  ServerLimits limits;
  if (auto budget = env_count("DORVANE_BODY_BUDGET")) limits.body_budget = *budget;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    limits.max_connections = connection_cap(static_cast<std::size_t>(rl.rlim_cur));
  return limits;
}

ServerState server_state(const ServerLimits& limits, std::size_t threads) {
  return ServerState{std::make_shared<ConnectionLimit>(limits.max_connections, &Clock::now, threads),
                     std::make_shared<BodyBudget>(limits.body_budget), {}, std::make_shared<ConnectionLinks>()};
}

asio::awaitable<boost::system::error_code> serve(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                                 ServerLimits limits) {
  ServerState state = server_state(limits);
  co_return co_await serve(acceptor, std::move(router), std::move(limits), std::move(state));
}

namespace {

// Takes an accepted connection under the cap and serves it on its strand, or closes it at once
// when the cap has no room for it.
// `strand` runs its steps one at a time; `share` is the cap's share of the thread that serves it.
void start_connection(tcp::socket socket, const asio::any_io_executor& strand, std::size_t share,
                      const std::shared_ptr<const Router>& router, const ServerLimits& limits,
                      const std::shared_ptr<ConnectionLimit>& cap, const std::shared_ptr<BodyBudget>& budget,
                      const std::shared_ptr<ConnectionLinks>& links) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // Writes that the socket can take at once are made without waiting (see the response
  // writer); nothing on this socket may ever block its thread.
  socket.non_blocking(true, ec);
  auto remote = socket.remote_endpoint(ec);
  std::string peer = ec ? std::string("unknown") : remote.address().to_string();
  // A trusted proxy's connections carry many clients: they are not a crowd of one address.
  const bool proxied = !ec && limits.trusted_proxies && limits.trusted_proxies->trusts(remote.address());

  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  std::weak_ptr<beast::tcp_stream> weak = stream;
  // The link is made after the ticket, whose close needs it.
  auto link_place = std::make_shared<std::weak_ptr<ConnectionLink>>();
  // Past the cap, another connection makes room (connection_limit.hpp). The descriptor that
  // `bytes_acked` looks at stays open as long as the ticket: the connection gives its place back
  // before it closes the socket, and its link is told first.
  const int fd = stream->socket().native_handle();
  auto ticket = cap->admit(
      strand, peer,
      [weak, link_place] {
        if (auto l = link_place->lock()) l->closed();
        if (auto s = weak.lock()) s->close();
      },
      // What the client has taken so far; asked only when the cap chooses.
      [fd] { return bytes_acked(fd); },
      // Whether its request waits unread; asked only when the cap chooses.
      [fd] {
        int waiting = 0;
        return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
      },
      !proxied, share);
  if (!ticket) {
    stream->close();
    return;
  }
  // While a request is answered, or waits in a queue, the connection reads nothing, so a
  // readable socket there is its client's end (or a pipelined request, which the link tells
  // apart). The watch is a receive that only peeks: the reactor has the descriptor's reads
  // registered since the connection began, so arming it changes no registration (a wait
  // for readability would re-register the descriptor, a system call per request), and
  // after a read that emptied the socket it is queued without trying the socket first.
  auto peeked = std::make_shared<char>(0);
  ConnectionLink::Watch watch{
      [weak, link_place, peeked] {
        auto s = weak.lock();
        if (!s) return;
        s->socket().async_receive(asio::buffer(peeked.get(), 1), tcp::socket::message_peek,
                                  [link = *link_place, peeked](const boost::system::error_code& ec, std::size_t) {
                                    if (ec == asio::error::operation_aborted) return;
                                    if (auto l = link.lock()) l->hung_up_maybe();
                                  });
      },
      [weak] {
        if (auto s = weak.lock()) {
          boost::system::error_code ignored;
          s->socket().cancel(ignored);
        }
      }};
  auto link = std::make_shared<ConnectionLink>(fd, std::move(watch));
  *link_place = link;
  if (links) links->add(link, strand);
  // The connection's cancellation signal reaches whatever its coroutine waits for.
  auto slot = link->cancellation_slot();
  asio::co_spawn(strand,
                 serve_connection(std::move(stream), std::move(ticket), std::move(link), std::move(peer), router,
                                  limits, budget),
                 asio::bind_cancellation_slot(slot, log_connection_end));
}

}  // namespace

asio::awaitable<boost::system::error_code> serve(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                                 ServerLimits limits, ServerState state) {
  auto io = acceptor.get_executor();
  const std::shared_ptr<ConnectionLimit> cap = state.connections;
  const std::shared_ptr<BodyBudget> budget = state.bodies;
  const std::shared_ptr<ConnectionLinks> links = state.links;
  std::size_t next = 0;  // the spread executor of the next connection
  std::size_t share = 0;  // the cap's share of the thread that runs it
  // Each connection runs one step at a time, without locks, on the next of the spread
  // executors in turn: each is run by one thread alone, which is all the strand it needs. On
  // the acceptor's executor (none to spread over), which more threads may run, it gets a strand.
  auto next_strand = [&]() -> asio::any_io_executor {
    if (state.spread.empty()) return asio::make_strand(io);
    share = next++ % state.spread.size();
    return state.spread[share];
  };
  for (;;) {
    auto strand = next_strand();
    auto [ec, socket] = co_await acceptor.async_accept(strand, kUseTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) {
        // Accepting was stopped: the connections that reached the listener before are still
        // taken and served (their clients have sent their requests), not reset with it.
        boost::system::error_code drained;
        acceptor.non_blocking(true, drained);
        for (;;) {
          auto waiting_strand = next_strand();
          tcp::socket waiting = acceptor.accept(waiting_strand, drained);
          if (drained) break;
          start_connection(std::move(waiting), waiting_strand, share, router, limits, cap, budget, links);
        }
        co_return ec;
      }
      if (ec == asio::error::bad_descriptor) co_return ec;
      // Out of descriptors or memory (the cap should prevent it), or a connection that died
      // in the backlog: wait a moment and keep serving the others.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        asio::steady_timer t(io, std::chrono::milliseconds(100));
        co_await t.async_wait(kUseTuple);
      }
      continue;
    }
    start_connection(std::move(socket), strand, share, router, limits, cap, budget, links);
  }
}

}  // namespace dorvane::web
