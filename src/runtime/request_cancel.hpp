#pragma once
// The cancellation of the work done on behalf of one request, as its connection tells it.
//
// A connection has one cancellation signal from its accept to its close (the web server's link
// of the connection). It is emitted with one of two kinds:
//   kClientGone: the client has hung up, or its connection was closed (to make room, or by the
//     server): nothing more is done for an answer nobody will read;
//   kServerStops: the server is stopping: a request still waiting for its turn is refused with
//     its page; work under way goes on to its end.
// The connection's coroutine is bound to that signal, and so is every wait that work on the
// request's behalf takes (a place among the pages under way, a browser's turn, a password
// check): each RequestWait is a signal of its own that the connection's emits into while it
// lives, since an Asio cancellation slot holds one handler and such a wait installs its own.
// While any wait lives the connection watches for its client's end, as nothing reads the
// socket then (not even a body still unread: a wait may come before it is read).
//
// Thread safety: gone() may be called from any thread (a pool thread that takes a queued
// job); everything else runs on the connection's strand.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>

namespace dorvane {

inline constexpr boost::asio::cancellation_type kClientGone = boost::asio::cancellation_type::terminal;
inline constexpr boost::asio::cancellation_type kServerStops = boost::asio::cancellation_type::total;

class RequestWait;

// What work done on behalf of a request knows of its connection.
class RequestCancel {
 public:
  RequestCancel() = default;
  RequestCancel(const RequestCancel&) = delete;
  RequestCancel& operator=(const RequestCancel&) = delete;
  virtual ~RequestCancel() = default;

  // The client has gone (kClientGone), or a peek at the connection finds so.
  virtual bool gone() const = 0;

 protected:
  // The first wait has begun, the last one has ended: the connection watches for its client's
  // end in between.
  virtual void waits_begin() = 0;
  virtual void waits_end() = 0;
  // Tells every wait under way, once each per kind; a wait that ends meanwhile is skipped.
  void emit_to_waits(boost::asio::cancellation_type type);

 private:
  friend class RequestWait;
  RequestWait* waits_ = nullptr;  // the waits under way, the latest first
  // The kinds emitted so far: a wait that begins later starts with them.
  boost::asio::cancellation_type emitted_ = boost::asio::cancellation_type::none;
};

// One wait on behalf of a request, for as long as it lives (on the connection's strand). Made
// without a connection (a request made by hand, a test), it is never cancelled.
class RequestWait {
 public:
  explicit RequestWait(RequestCancel* cancel);
  RequestWait(const RequestWait&) = delete;
  RequestWait& operator=(const RequestWait&) = delete;
  ~RequestWait();

  // The slot to bind the wait's operation to (one handler: the operation's own).
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  // Its client has gone, as told or as the connection finds at this look.
  bool gone() const;

 private:
  friend class RequestCancel;
  RequestCancel* const cancel_;
  boost::asio::cancellation_signal signal_;
  boost::asio::cancellation_type told_ = boost::asio::cancellation_type::none;
  RequestWait* next_ = nullptr;
  RequestWait* prev_ = nullptr;
};

}  // namespace dorvane
