#pragma once
// What a request knows of the connection it came on, for work done on its behalf (a password
// check, a page waiting for its place or for its directory): whether the connection is still
// there, and word as soon as it is not.
//
// The connection is gone once the cap has closed it to make room, the server has closed it, or
// its client has hung up. The server watches for the last while a request is answered and
// nothing else reads the socket (not while a body is read), and while a mark lives. When the
// connection goes, the request's `on_gone` (set by the server for the request's whole answer)
// and a mark's `on_gone` are each called once, so that the request gives back what it holds
// and a waiter leaves its queue at once; `gone()` tells the same to work that looks later (a
// pool thread that takes a queued job).
//
// Thread safety: gone() may be called from any thread. Everything else is called on the
// connection's strand (where its handler runs); the on_gone calls run there too.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace dorvane::web {

class ConnectionLink : public std::enable_shared_from_this<ConnectionLink> {
 public:
  // How the server watches for its client hanging up: `watch` starts a wait for the socket to
  // become readable that ends in hung_up_maybe(); `unwatch` stops it (nothing else waits on the
  // socket then).
  struct Watch {
    std::function<void()> watch;
    std::function<void()> unwatch;
  };

  explicit ConnectionLink(int fd, Watch watch = {}) : fd_(fd), watch_(std::move(watch)) {}
  ConnectionLink(const ConnectionLink&) = delete;
  ConnectionLink& operator=(const ConnectionLink&) = delete;

  // The connection has been closed (by the cap making room, or by the server), or its client
  // has hung up: a peek at the socket that does not wait finds its end or an error.
  bool gone() const;

  // While it lives, a waiter in a queue is told when the connection goes (see above).
  class Queued {
   public:
    Queued() = default;
    explicit Queued(std::shared_ptr<ConnectionLink> link) : link_(std::move(link)) {}
    Queued(Queued&& o) noexcept = default;
    Queued& operator=(Queued&& o) noexcept {
      if (this != &o) {
        end();
        link_ = std::move(o.link_);
      }
      return *this;
    }
    Queued(const Queued&) = delete;
    Queued& operator=(const Queued&) = delete;
    ~Queued() { end(); }

   private:
    void end();
    std::shared_ptr<ConnectionLink> link_;
  };
  [[nodiscard]] Queued queued(std::function<void()> on_gone = {});

  // The connection's one cancellation signal: the server's coroutine of the connection is bound
  // to its slot, so that cancel() ends whatever the connection waits for (the request's wait for
  // the store, a directory, a place). On the strand.
  boost::asio::cancellation_slot cancellation_slot() { return cancel_.slot(); }
  void cancel() { cancel_.emit(boost::asio::cancellation_type::terminal); }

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
  // The connection is being closed: gone() is true from now on and the on_gone calls are
  // made. Before its descriptor is closed.
  void closed();
  // The socket became readable while watched: when that is its client's end, as closed().
  void hung_up_maybe();

 private:
  // Takes the calls to make for the connection's end (mu_ held).
  void take_gone_calls(std::function<void()>& request, std::function<void()>& mark);
  void arm();  // mu_ not held
  void disarm();
  bool peek_gone() const;  // under mu_

  mutable std::mutex mu_;
  const int fd_;
  const Watch watch_;
  mutable bool gone_ = false;
  bool marked_ = false;
  int watchers_ = 0;   // the reasons to watch: the server's, and a mark's
  bool armed_ = false;  // a wait on the socket is under way
  // watch_soon(), on the strand alone: the request it was asked for, and whether it watches.
  boost::asio::cancellation_signal cancel_;
  std::uint64_t soon_asked_ = 0;
  bool soon_pending_ = false;
  bool soon_watching_ = false;
  std::function<void()> on_gone_;          // the mark's
  std::function<void()> request_on_gone_;  // the request's
};

}  // namespace dorvane::web
