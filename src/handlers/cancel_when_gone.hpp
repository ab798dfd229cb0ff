#pragma once
// The cancellation of work done on behalf of a request's client (a password check waiting for
// its turn): while it lives, the request's connection counts as queued, so the connection cap
// may close it to make room (web/connection_link.hpp), and the slot is cancelled the moment the
// connection has gone, so that nobody's work is done for an answer nobody will read.
#include <boost/asio/cancellation_signal.hpp>

#include "web/connection_link.hpp"
#include "web/http.hpp"

namespace dorvane::pages {

class CancelWhenGone {
 public:
  explicit CancelWhenGone(const web::Request& request);
  CancelWhenGone(const CancelWhenGone&) = delete;
  CancelWhenGone& operator=(const CancelWhenGone&) = delete;

  // The connection has gone already: there is nothing to start.
  bool gone() const { return gone_; }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  boost::asio::cancellation_signal signal_;
  bool gone_ = false;
  // Last: it ends (and can no longer emit) before the signal does.
  web::ConnectionLink::Queued mark_;
};

}  // namespace dorvane::pages
