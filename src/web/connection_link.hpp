#pragma once
// A connection's life, from its accept to its close, as work done on behalf of its requests
// sees it (a password check, a page waiting for its place or for its directory): its one
// cancellation signal (runtime/request_cancel.hpp), whether it is still there, and word as soon
// as it is not.
//
// The connection is gone once the cap has closed it to make room, the server has closed it, or
// its client has hung up. The server watches for the last while a request is answered and
// nothing else reads the socket (not while a body is read), and while a wait lives. When the
// connection goes, the request's `on_gone` (set by the server for the request's whole answer)
// is called once, so that the request gives back what it holds, and every wait is told
// (kClientGone), so that a waiter leaves its queue at once; `gone()` tells the same to work that
// looks later (a pool thread that takes a queued job). A stop tells every wait kServerStops
// through the same signal (ConnectionLinks).
//
// Thread safety: gone() may be called from any thread, and so may ConnectionLinks. Everything
// else is called on the connection's strand (where its handler runs); the on_gone calls and
// the waits' handlers run there too.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "runtime/request_cancel.hpp"

namespace dorvane::web {

class ConnectionLinks;

class ConnectionLink final : public RequestCancel, public std::enable_shared_from_this<ConnectionLink> {
 public:
  // How the server watches for its client hanging up: `watch` starts a wait for the socket to
  // become readable that ends in hung_up_maybe(); `unwatch` stops it (nothing else waits on the
  // socket then).
  struct Watch {
    std::function<void()> watch;
    std::function<void()> unwatch;
  };

  explicit ConnectionLink(int fd, Watch watch = {}) : fd_(fd), watch_(std::move(watch)) {}
  ~ConnectionLink() override;

  // The connection has been closed (by the cap making room, or by the server), or its client
  // has hung up: a peek at the socket that does not wait finds its end or an error.
  bool gone() const override;

  // The connection's one cancellation signal: the server's coroutine of the connection is bound
  // to its slot, so that cancel(kClientGone) ends whatever the connection waits for (the
  // request's wait for the store, a directory, a place), and every wait is told the kind
  // (kServerStops reaches the waits alone). On the strand.
  boost::asio::cancellation_slot cancellation_slot() { return cancel_.slot(); }
  void cancel(boost::asio::cancellation_type type);

  // The server's side.
  // A request is being answered: `on_gone` is called if the connection goes before answered().
  void answering(std::function<void()> on_gone);
  void answered();
  // Watch for the client's end from now (nothing reads the socket until stop_watching()).
  void watch();
  void stop_watching();
  // The same from the next turn of `strand` (the connection's) on, unless stop_watching_soon()
  // comes first: a request answered without waiting for anything never arms the watch, and
  // costs it no system call. Both on the strand.
  void watch_soon(const boost::asio::any_io_executor& strand);
  void stop_watching_soon();
  // The connection is being closed: gone() is true from now on, the on_gone call is made and
  // the waits are told. Before its descriptor is closed.
  void closed();
  // The socket became readable while watched: when that is its client's end, as closed().
  void hung_up_maybe();

 private:
  friend class ConnectionLinks;
  void waits_begin() override { watch(); }
  void waits_end() override { stop_watching(); }
  // Takes the call to make for the connection's end (mu_ held).
  std::function<void()> take_gone_call();
  // The connection has gone: its calls and its waits (on the strand, mu_ not held).
  void tell_gone(std::function<void()> request);
  void arm();  // mu_ not held
  void disarm();
  bool peek_gone() const;  // under mu_

  mutable std::mutex mu_;
  const int fd_;
  const Watch watch_;
  mutable bool gone_ = false;
  int watchers_ = 0;   // the reasons to watch: the server's, and the waits'
  bool armed_ = false;  // a wait on the socket is under way
  boost::asio::cancellation_signal cancel_;
  // watch_soon(), on the strand alone: the request it was asked for, and whether it watches.
  std::uint64_t soon_asked_ = 0;
  bool soon_pending_ = false;
  bool soon_watching_ = false;
  std::function<void()> request_on_gone_;  // the request's
  // The table it is in, while it is (set by ConnectionLinks::add).
  std::weak_ptr<ConnectionLinks> links_;
};

// The links of the open connections, so that a stop reaches each connection's signal. A
// connection is in it from its accept until its link ends (one lock per connection, none per
// request). Safe to use from any thread.
class ConnectionLinks : public std::enable_shared_from_this<ConnectionLinks> {
 public:
  // `strand` is the connection's: its stop is emitted there. After stop(), at once.
  void add(const std::shared_ptr<ConnectionLink>& link, boost::asio::any_io_executor strand);
  // The server stops: every connection's signal is emitted with kServerStops, so that its
  // waits for a turn end (a page waiting for its place is refused), and so is that of each
  // connection added later.
  void stop();
  std::size_t size() const;

 private:
  friend class ConnectionLink;
  struct Open {
    std::weak_ptr<ConnectionLink> link;
    boost::asio::any_io_executor strand;
  };
  void remove(const ConnectionLink* link);
  static void post_stop(const Open& open);

  mutable std::mutex mu_;
  std::unordered_map<const ConnectionLink*, Open> open_;
  bool stopping_ = false;
};

}  // namespace dorvane::web
