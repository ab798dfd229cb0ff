#include "web/connection_link.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "web/connection_limit.hpp"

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

ConnectionLink::Queued ConnectionLink::queued(std::function<void()> on_gone) {
  bool watch = false;
  {
    std::lock_guard lock(mu_);
    marked_ = true;
    if (!gone_) {
      on_gone_ = std::move(on_gone);
      if (ticket_ != nullptr) ticket_->set_queued();
      watch = static_cast<bool>(watch_.watch);
    }
  }
  if (watch) watch_.watch();
  return Queued(shared_from_this());
}

void ConnectionLink::Queued::end() {
  if (link_) link_->end_mark();
  link_.reset();
}

void ConnectionLink::end_mark() {
  bool unwatch = false;
  {
    std::lock_guard lock(mu_);
    if (!marked_) return;
    marked_ = false;
    on_gone_ = nullptr;
    if (ticket_ != nullptr) ticket_->set_busy();
    unwatch = static_cast<bool>(watch_.unwatch);
  }
  if (unwatch) watch_.unwatch();
}

void ConnectionLink::closed() {
  std::function<void()> call;
  {
    std::lock_guard lock(mu_);
    gone_ = true;
    ticket_ = nullptr;
    call = std::move(on_gone_);
    on_gone_ = nullptr;
  }
  if (call) call();
}

void ConnectionLink::hung_up_maybe() {
  std::function<void()> call;
  {
    std::lock_guard lock(mu_);
    if (!marked_ || !peek_gone()) return;
    call = std::move(on_gone_);
    on_gone_ = nullptr;
  }
  if (call) call();
}

}  // namespace dorvane::web
