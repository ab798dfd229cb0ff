#pragma once
// The cap on open HTTP connections. Every accepted connection takes a ticket; past the cap a
// new connection takes the ticket of the connection that has waited longest on its client
// without progress, which is then closed: an idle keep-alive connection, one still sending its
// head or body, or one whose answer the client does not read. A connection whose answer the
// server is still making (its guard, handler, database or directory work) is busy: from its
// client's side it is making progress, and it is never the one closed. When every open
// connection is busy, the new one is refused and closed at once. Accepting therefore never runs
// out of descriptors, and a crowd of clients that never finish a request, or never read their
// answers, cannot keep a new client out.
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace dorvane::web {

class ConnectionLimit;

// One open connection's place under the cap. A waiting connection may be closed to make room;
// a busy one (the server is making its answer) never is.
class ConnectionTicket {
 public:
  struct Entry;
  ConnectionTicket(std::shared_ptr<ConnectionLimit> limit, std::shared_ptr<Entry> entry)
      : limit_(std::move(limit)), entry_(std::move(entry)) {}
  ~ConnectionTicket();
  ConnectionTicket(const ConnectionTicket&) = delete;
  ConnectionTicket& operator=(const ConnectionTicket&) = delete;

  // Waiting on its client, or it made progress while doing so (a piece of body came in, a
  // write made room): it may be closed from now on, as the newest of the waiting.
  void set_waiting();
  void set_busy();  // the server is making its answer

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
