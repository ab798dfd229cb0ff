#pragma once
// The cap on open HTTP connections. Every accepted connection takes a ticket; past the cap a
// new connection takes the ticket of the connection that has waited longest without a request
// being handled (an idle keep-alive connection, or one still sending its head or body), which
// is then closed. When every open connection is in the middle of a request, the new one is
// refused and closed at once. Accepting therefore never runs out of descriptors, and a crowd
// of clients that never finish a request cannot keep a new client out.
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace dorvane::web {

class ConnectionLimit;

// One open connection's place under the cap. A waiting connection may be closed to make room;
// a busy one (its request is being answered) never is.
class ConnectionTicket {
 public:
  struct Entry;
  ConnectionTicket(std::shared_ptr<ConnectionLimit> limit, std::shared_ptr<Entry> entry)
      : limit_(std::move(limit)), entry_(std::move(entry)) {}
  ~ConnectionTicket();
  ConnectionTicket(const ConnectionTicket&) = delete;
  ConnectionTicket& operator=(const ConnectionTicket&) = delete;

  void set_waiting();  // may be closed from now on, as the newest of the waiting
  void set_busy();     // its request is being answered

 private:
  std::shared_ptr<ConnectionLimit> limit_;
  std::shared_ptr<Entry> entry_;
};

class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
 public:
  explicit ConnectionLimit(std::size_t cap) : cap_(cap) {}

  // A ticket for a new connection, which starts out waiting; none when the cap is reached
  // and no open connection is waiting. `close` is how this connection is closed to make room
  // for a newer one: it is posted to `executor` (the connection's strand), once at most.
  std::unique_ptr<ConnectionTicket> admit(boost::asio::any_io_executor executor, std::function<void()> close);

 private:
  friend class ConnectionTicket;
  using Entries = std::list<std::shared_ptr<ConnectionTicket::Entry>>;

  void move_to(ConnectionTicket::Entry& e, bool waiting);
  void release(ConnectionTicket::Entry& e);

  const std::size_t cap_;
  std::mutex mu_;
  Entries waiting_;  // the longest waiting first
  Entries busy_;
  std::size_t open_ = 0;  // connections holding a ticket, less those closed to make room
};

}  // namespace dorvane::web
