#include "runtime/request_cancel.hpp"

namespace dorvane {

namespace asio = boost::asio;

void RequestCancel::emit_to_waits(asio::cancellation_type type) {
  emitted_ |= type;
  // A wait's handler may end another wait (or its own) before it returns: each round starts
  // again from the first wait not yet told, and a wait that ends leaves the list.
  for (;;) {
    RequestWait* w = waits_;
    while (w != nullptr && (w->told_ & type) == type) w = w->next_;
    if (w == nullptr) return;
    w->told_ |= type;
    w->signal_.emit(type);
  }
}

RequestWait::RequestWait(RequestCancel* cancel) : cancel_(cancel) {
  if (cancel_ == nullptr) return;
  told_ = cancel_->emitted_;
  next_ = cancel_->waits_;
  if (next_ != nullptr) next_->prev_ = this;
  const bool first = next_ == nullptr;
  cancel_->waits_ = this;
  if (first) cancel_->waits_begin();
}

RequestWait::~RequestWait() {
  if (cancel_ == nullptr) return;
  if (prev_ != nullptr) prev_->next_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  if (cancel_->waits_ == this) cancel_->waits_ = next_;
  if (cancel_->waits_ == nullptr) cancel_->waits_end();
}

bool RequestWait::gone() const {
  if ((told_ & kClientGone) != asio::cancellation_type::none) return true;
  return cancel_ != nullptr && cancel_->gone();
}

}  // namespace dorvane
