#include "web/connection_link.hpp"

#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include <cerrno>

namespace dorvane::web {

bool ConnectionLink::peek_gone() const {
  if (gone_) return true;
  char c = 0;
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // Bytes waiting (a pipelined request) or none yet: still there. Its end, or a reset: gone.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) gone_ = true;
  return gone_;
}

bool ConnectionLink::gone() const {
  std::lock_guard lock(mu_);
  return peek_gone();
}

void ConnectionLink::take_gone_calls(std::function<void()>& request, std::function<void()>& mark) {
  request = std::move(request_on_gone_);
  request_on_gone_ = nullptr;
  mark = std::move(on_gone_);
  on_gone_ = nullptr;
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

ConnectionLink::Queued ConnectionLink::queued(std::function<void()> on_gone) {
  {
    std::lock_guard lock(mu_);
    marked_ = true;
    ++watchers_;
    if (!gone_) on_gone_ = std::move(on_gone);
  }
  arm();
  return Queued(shared_from_this());
}

void ConnectionLink::Queued::end() {
  if (link_) {
    {
      std::lock_guard lock(link_->mu_);
      if (link_->marked_) {
        link_->marked_ = false;
        link_->on_gone_ = nullptr;
        --link_->watchers_;
      }
    }
    link_->disarm();
  }
  link_.reset();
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
  std::function<void()> request, mark;
  {
    std::lock_guard lock(mu_);
    gone_ = true;
    take_gone_calls(request, mark);
  }
  if (request) request();
  if (mark) mark();
}

void ConnectionLink::hung_up_maybe() {
  std::function<void()> request, mark;
  {
    std::lock_guard lock(mu_);
    armed_ = false;
    if (watchers_ == 0) return;
    if (!peek_gone()) {
      // Nothing to read after all: watch on. Bytes waiting (a pipelined request) keep the
      // socket readable, so the watch ends there; the request's own reads find its end later.
      char c = 0;
      if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return;
    } else {
      take_gone_calls(request, mark);
    }
  }
  if (request || mark) {
    if (request) request();
    if (mark) mark();
    return;
  }
  arm();
}

}  // namespace dorvane::web
