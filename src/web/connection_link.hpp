#pragma once
// What a request knows of the connection it came on, for work that waits in a queue on its
// behalf (a password check, a page waiting for its place): whether the connection is still
// there, and a mark that tells the connection cap the connection is waiting, not busy.
//
// While the server makes an answer, its connection is busy and never closed to make room (see
// connection_limit.hpp). A request that only waits in a queue is not making progress from its
// client's side, whatever bytes it moved before: under its `queued()` mark the connection
// counts as one that has not moved since the mark (the cap's second group), so a crowd whose
// requests fill a queue cannot hold every descriptor. When the cap closes such a connection, or
// its client hangs up while the mark lives, the mark's `on_gone` is called once, so that the
// waiter can leave its queue at once; `gone()` tells the same to work that looks later (a pool
// thread that takes a queued job).
//
// Thread safety: gone() may be called from any thread. queued(), and the end of its mark, are
// called on the connection's strand (where its handler runs); on_gone runs there too.
#include <functional>
#include <memory>
#include <mutex>

namespace dorvane::web {

class ConnectionTicket;

class ConnectionLink : public std::enable_shared_from_this<ConnectionLink> {
 public:
  // How the server watches for its client hanging up while a mark lives: `watch` starts a wait
  // for the socket to become readable that ends in hung_up_maybe(); `unwatch` stops it.
  struct Watch {
    std::function<void()> watch;
    std::function<void()> unwatch;
  };

  ConnectionLink(int fd, ConnectionTicket* ticket, Watch watch = {})
      : fd_(fd), ticket_(ticket), watch_(std::move(watch)) {}
  ConnectionLink(const ConnectionLink&) = delete;
  ConnectionLink& operator=(const ConnectionLink&) = delete;

  // The connection has been closed (by the cap making room, or by the server), or its client
  // has hung up: a peek at the socket that does not wait finds its end or an error.
  bool gone() const;

  // While it lives, the connection waits in a queue (see above). Ends as busy again.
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

  // The server's side.
  // The connection is being closed: gone() is true from now on, the ticket is no longer
  // touched, and a mark's on_gone is called. Before its descriptor is closed.
  void closed();
  // The socket became readable while a mark lived: when that is its client's end, as closed().
  void hung_up_maybe();

 private:
  void end_mark();
  bool peek_gone() const;  // under mu_

  mutable std::mutex mu_;
  const int fd_;
  ConnectionTicket* ticket_;  // null once closed
  const Watch watch_;
  mutable bool gone_ = false;
  bool marked_ = false;
  std::function<void()> on_gone_;
};

}  // namespace dorvane::web
