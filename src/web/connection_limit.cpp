#include "web/connection_limit.hpp"

#include <boost/asio/post.hpp>

namespace dorvane::web {

struct ConnectionTicket::Entry {
  boost::asio::any_io_executor executor;
  std::function<void()> close;
  ConnectionLimit::Entries::iterator at;
  bool waiting = true;
  bool closed_for_room = false;  // taken out of the lists and the count
};

ConnectionTicket::~ConnectionTicket() { limit_->release(*entry_); }
void ConnectionTicket::set_waiting() { limit_->move_to(*entry_, true); }
void ConnectionTicket::set_busy() { limit_->move_to(*entry_, false); }

std::unique_ptr<ConnectionTicket> ConnectionLimit::admit(boost::asio::any_io_executor executor,
                                                         std::function<void()> close) {
  auto entry = std::make_shared<ConnectionTicket::Entry>();
  entry->executor = std::move(executor);
  entry->close = std::move(close);
  std::shared_ptr<ConnectionTicket::Entry> room;
  {
    std::lock_guard lock(mu_);
    if (open_ >= cap_) {
      if (waiting_.empty()) return nullptr;
      room = waiting_.front();
      waiting_.pop_front();
      room->closed_for_room = true;
      --open_;
    }
    waiting_.push_back(entry);
    entry->at = std::prev(waiting_.end());
    ++open_;
  }
  // The close runs on the other connection's strand, outside the lock; the entry keeps the
  // function alive until then.
  if (room) boost::asio::post(room->executor, [room] { room->close(); });
  return std::make_unique<ConnectionTicket>(shared_from_this(), std::move(entry));
}

void ConnectionLimit::move_to(ConnectionTicket::Entry& e, bool waiting) {
  std::lock_guard lock(mu_);
  if (e.closed_for_room || e.waiting == waiting) {
    // Waiting again after a request: it becomes the newest of the waiting.
    if (!e.closed_for_room && waiting) waiting_.splice(waiting_.end(), waiting_, e.at);
    return;
  }
  Entries& from = e.waiting ? waiting_ : busy_;
  Entries& to = waiting ? waiting_ : busy_;
  to.splice(to.end(), from, e.at);
  e.waiting = waiting;
}

void ConnectionLimit::release(ConnectionTicket::Entry& e) {
  std::lock_guard lock(mu_);
  if (e.closed_for_room) return;
  (e.waiting ? waiting_ : busy_).erase(e.at);
  --open_;
}

}  // namespace dorvane::web
