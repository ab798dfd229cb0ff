#pragma once
// The request and response as the router and the handlers see them (no Beast types here).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvane {
class RequestCancel;
}

namespace dorvane::web {

// Where the web server logs: connections, failed handlers, streamed bodies.
inline constexpr std::string_view kLogTarget = "Dorvane::web";

struct Header {
  std::string name;
  std::string value;
};

// How reading a body went: whole; over kBodyLimit; broken off (or not framed right); refused
// because the bodies under way already hold the process's budget.
enum class BodyState { Complete, TooLarge, Incomplete, OverBudget };

// Where a request's body comes from. The server reads a body only when the router asks for it,
// that is for a route that takes a form, once the guard has let the request through; any other
// body is discarded unkept.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body (once), within the body limit, the body deadline and the budget for
  // bodies under way. A body longer than `most` (the route's own limit, which may be below the
  // server's) is TooLarge: when its declared length says so it is refused unread, and a chunked
  // one as soon as it passes `most`; its connection then closes after the answer.
  virtual boost::asio::awaitable<BodyState> read(std::size_t most) = 0;
  // What read() took in, until release().
  virtual std::string_view bytes() const = 0;
  // The body is no longer needed: its memory and its share of the budget are given back.
  virtual void release() = 0;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the raw request target
  std::string path;    // the raw path, before any "?"
  std::string query;   // the raw query string after "?", without it
  std::vector<Header> headers;
  // The body comes from `body_source`, read when a route asks for it; without one, `body` and
  // `body_state` are all there is.
  std::string body;
  BodyState body_state = BodyState::Complete;
  BodySource* body_source = nullptr;
  std::string peer;  // the client's address as the socket sees it (a proxy's, behind one)
  // The client: behind a trusted proxy the address that proxy names (trusted_proxies.hpp), else
  // the peer. The address of every per-address rule.
  std::string client;
  // The trusted proxy the request came through (the peer then), or empty.
  std::string via;
  // A trusted proxy says the browser reached it over https (X-Forwarded-Proto): cookies are
  // marked Secure.
  bool https = false;
  // The host that Origin is compared with: X-Forwarded-Host from a trusted proxy, else the
  // authority of an absolute-form target, else the Host header; empty to use the Host header.
  std::string authority;
  // What the guard left to be held until the answer has been written, or, once the connection
  // has gone, until the handler has ended (a place counted against a limit, given back when
  // this is destroyed).
  std::shared_ptr<void> held;
  // The cancellation of the work done on its behalf, as the connection it came on tells it
  // (runtime/request_cancel.hpp: its client gone, the server stopping); null for a request
  // made by hand.
  std::shared_ptr<RequestCancel> cancel;
  // The guard let it through on a protected route: it answers a signed-in client.
  bool signed_in = false;
  // The session the guard found, read once by it for the handlers: the key the store keeps
  // for its token, and its administrator's name (none for a row from before names were kept).
  struct Session {
    std::string key;
    std::optional<std::string> administrator;
  };
  std::optional<Session> session;

  // The first header of that name (case-insensitive), or null.
  const std::string* header(std::string_view name) const;
  // Where the request came from, for a log line: "<client> via <proxy>" behind a trusted proxy,
  // else the client (the peer) alone, as it has always been.
  std::string from() const;
};

// A body that is made while it is sent (a page that renders as it goes out).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Appends the body's next bytes to `out`: at least `piece` of them, unless the body ends
  // first. False when the body cannot be completed; the producer has logged why.
  virtual bool next(std::string& out, std::size_t piece) = 0;
  // True once the whole body has been given.
  virtual bool done() const = 0;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // When set, the body comes from here instead (and `body` is empty).
  std::shared_ptr<BodyStream> stream;
  // A refusal that asks the client to come back (503, 429): `body` holds its one-line text,
  // which the router turns into a page when it has been given a refusal page (router.hpp).
  bool refusal = false;

  Response& with_header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
  const std::string* header(std::string_view name) const;

  // 200 with "text/html; charset=utf-8".
  static Response html(std::string body);
  // The same answer, its body made as it is sent.
  static Response html(std::shared_ptr<BodyStream> body);
  // A one-line plain-text answer ("text/plain; charset=utf-8").
  static Response text(int status, std::string body);
  // A refusal: the status, its text as a plain-text answer, `Retry-After` in whole seconds.
  static Response refused(int status, std::string text, std::chrono::seconds retry_after);
  // 303 See Other to the location, empty body.
  static Response redirect(std::string location);
  // A status with an empty body and no content type.
  static Response empty(int status);
};

// Sent with every answer: no framing by other sites, no content sniffing, and no full URL in
// the Referer header towards other origins.
struct FixedHeader {
  std::string_view name;
  std::string_view value;
};
inline constexpr FixedHeader kSecurityHeaders[] = {
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "same-origin"},
};
// Sent with every answer of a signed-in page: what it shows (directory data, the audit log,
// the administrators) stays out of caches.
inline constexpr std::string_view kNoStore = "no-store";

}  // namespace dorvane::web
