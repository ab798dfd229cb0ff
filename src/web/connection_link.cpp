/*
 * Tells the work done for a connection when its client has gone or the server stops. Watchers are
 * counted: one that comes while no wait on the socket is under way arms one, the last to leave
 * disarms it, and hung_up_maybe() reports the end or arms again. The end is noted and the
 * request's call taken under mu_, but the call is made after the lock is let go. A table of weak
 * references lets a stop post to each connection's strand.
 */
#include "web/connection_link.hpp"

#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <vector>

namespace dorvane::web {

namespace asio = boost::asio;

bool ConnectionLink::peek_gone() const {
  if (gone_) return true;
  char c = 0;
  // MSG_PEEK leaves the byte for the request's own read, and MSG_DONTWAIT keeps mu_ from being
  // held while nothing has come.
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // Bytes waiting (a pipelined request) or none yet: still there. Its end, or a reset: gone.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) gone_ = true;
  return gone_;
}

bool ConnectionLink::gone() const {
  std::lock_guard lock(mu_);
  return peek_gone();
}

std::function<void()> ConnectionLink::take_gone_call() {
  std::function<void()> request = std::move(request_on_gone_);
  // A moved-from std::function is in an unspecified state; clearing it means a second end finds no
  // call to make.
  request_on_gone_ = nullptr;
  return request;
}

void ConnectionLink::tell_gone(std::function<void()> request) {
  if (request) request();
  emit_to_waits(kClientGone);
}

void ConnectionLink::cancel(asio::cancellation_type type) {
  // The coroutine's own waits end only when its client has gone; a stop lets them finish.
  if ((type & kClientGone) != asio::cancellation_type::none) cancel_.emit(type);
  emit_to_waits(type);
}

ConnectionLink::~ConnectionLink() {
  if (auto links = links_.lock()) links->remove(this);
}

void ConnectionLink::arm() {
  {
    std::lock_guard lock(mu_);
    if (armed_ || gone_ || watchers_ == 0 || !watch_.watch) return;
    armed_ = true;
  }
  watch_.watch();
}

void ConnectionLink::disarm() {
  {
    std::lock_guard lock(mu_);
    if (!armed_ || watchers_ > 0) return;
    armed_ = false;
  }
  if (watch_.unwatch) watch_.unwatch();
}

void ConnectionLink::answering(std::function<void()> on_gone) {
  std::lock_guard lock(mu_);
  if (!gone_) request_on_gone_ = std::move(on_gone);
}

void ConnectionLink::answered() {
  std::lock_guard lock(mu_);
  request_on_gone_ = nullptr;
}

void ConnectionLink::watch() {
  {
    std::lock_guard lock(mu_);
    ++watchers_;
  }
  arm();
}

void ConnectionLink::stop_watching() {
  {
    std::lock_guard lock(mu_);
    if (watchers_ > 0) --watchers_;
  }
  disarm();
}

void ConnectionLink::watch_soon(const boost::asio::any_io_executor& strand) {
  // The number ties each posted turn to its request: if request 1 ends and request 2 asks before
  // turn 1 runs, turn 1 holds 1 while soon_asked_ is 2 and does nothing; turn 2 starts the watch.
  const std::uint64_t asked = ++soon_asked_;
  soon_pending_ = true;
  boost::asio::post(strand, [self = shared_from_this(), asked] {
    if (self->soon_asked_ != asked || !self->soon_pending_) return;
    self->soon_pending_ = false;
    self->soon_watching_ = true;
    self->watch();
  });
}

void ConnectionLink::stop_watching_soon() {
  soon_pending_ = false;
  if (!soon_watching_) return;
  soon_watching_ = false;
  stop_watching();
}

void ConnectionLink::closed() {
  std::function<void()> request;
  {
    std::lock_guard lock(mu_);
    gone_ = true;
    request = take_gone_call();
  }
  tell_gone(std::move(request));
}

void ConnectionLink::hung_up_maybe() {
  std::function<void()> request;
  bool gone = false;
  {
    std::lock_guard lock(mu_);
    // The wait that led here has ended; were this left set, arm() below would return without
    // starting another.
    armed_ = false;
    if (watchers_ == 0) return;
    if (!peek_gone()) {
      // Nothing to read after all: watch on. Bytes waiting (a pipelined request, a body not
      // read yet) keep the socket readable, so the watch ends there; the request's own reads
      // find its end later.
      char c = 0;
      if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return;
    } else {
      gone = true;
      request = take_gone_call();
    }
  }
  if (gone) {
    tell_gone(std::move(request));
    return;
  }
  arm();
}

void ConnectionLinks::add(const std::shared_ptr<ConnectionLink>& link, asio::any_io_executor strand) {
  Open open{link, std::move(strand)};
  {
    std::lock_guard lock(mu_);
    link->links_ = weak_from_this();
    // Read under the lock stop() sets it under, so a link is either in the table stop() copies or
    // gets its stop from here.
    if (!stopping_) {
      open_.emplace(link.get(), std::move(open));
      return;
    }
  }
  post_stop(open);
}

void ConnectionLinks::remove(const ConnectionLink* link) {
  std::lock_guard lock(mu_);
  open_.erase(link);
}

void ConnectionLinks::post_stop(const Open& open) {
  asio::post(open.strand, [link = open.link] {
    // The weak reference keeps no link alive for its stop; one that ended before this turn is
    // skipped.
    if (auto l = link.lock()) l->cancel(kServerStops);
  });
}

void ConnectionLinks::stop() {
  std::vector<Open> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    all.reserve(open_.size());
    for (const auto& [key, open] : open_) all.push_back(open);
  }
  for (const auto& open : all) post_stop(open);
}

std::size_t ConnectionLinks::size() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

}  // namespace dorvane::web
