/*
 * Without a link the request counts as present and its slot is never signalled from here.
 */
#include "handlers/cancel_when_gone.hpp"

namespace dorvane::pages {

CancelWhenGone::CancelWhenGone(const web::Request& request) {
  if (!request.link) return;
  gone_ = request.link->gone();
  if (!gone_) mark_ = request.link->queued([this] { signal_.emit(boost::asio::cancellation_type::terminal); });
}

}  // namespace dorvane::pages
