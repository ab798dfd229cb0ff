#pragma once
// The cap on open HTTP connections. Every accepted connection takes a ticket; past the cap a
// new connection takes the ticket of another, which is then closed. Which one, in this order:
//   1. one that has sent nothing yet (a client that connects and stays silent costs nothing to
//      drop: it has no request to lose);
//   2. one that has moved no byte, in or out, for kRecentProgress: an idle keep-alive
//      connection, or a head, body or answer that stalls; and one whose request waits in a
//      queue (ConnectionTicket::set_queued), whatever it moved before, as of the time it began
//      to wait;
//   3. only when no other can be, one that read or wrote within kRecentProgress: a head coming
//      in piece by piece counts here, as does a large page read slowly. Among these, one still
//      sending its request goes first, then one taking an answer, and one taking the answer to
//      a signed-in request last.
// What an answer's client has taken is what counts for it: a connection whose answer is going
// out has moved when the kernel's send queue of its socket has shrunk since it was last looked
// at, whether or not a write waited (a send buffer of megabytes drains for seconds without
// one). The queue is looked at only when the cap must choose, for the connections it would
// otherwise turn stale or close.
// Within each group the connection goes first whose address holds the most connections, and
// among those the one that has waited longest without progress: a crowd from a few addresses
// makes room among itself before it touches anyone else. No address has a hard share (behind a
// proxy every client has the proxy's address). A connection whose answer the server is still
// making (its guard, handler, database or directory work) is busy: from its client's side it is
// making progress, and it is never the one closed. When every open connection is busy, the new
// one is refused and closed at once. Accepting therefore never runs out of descriptors.
//
// Each event (an accept, a read or write, a change between busy and waiting, a close) costs
// O(log n) in the number of addresses: connections are kept per address in lists ordered by
// their last progress, and the addresses of each group in a set ordered by how many
// connections they hold.
#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace dorvane::web {

class ConnectionLimit;

// How long a read or write keeps a connection among the last to be closed.
inline constexpr std::chrono::seconds kRecentProgress{5};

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

  // Bytes moved between the connection and its client just now (a piece of a head or body came
  // in, a write went out), or the server has handed the turn back to the client: it waits on
  // its client, with progress as of now.
  void progress();
  void set_busy();  // the server is making its answer
  // Its request waits in a queue (for a password check, for its place): it counts as having
  // made no progress since now, and may be closed to make room, until progress() or set_busy().
  void set_queued();
  // The answer begins to go out (to a signed-in request or not); the connection stays busy
  // until a write of it waits on its client.
  void answering(bool signed_in);
  // The answer went out: the client's turn again, with progress as of now.
  void answered();

 private:
  std::shared_ptr<ConnectionLimit> limit_;
  std::shared_ptr<Entry> entry_;
};

class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `now` is the clock the progress times are read from (tests give their own).
  explicit ConnectionLimit(std::size_t cap, Now now = &Clock::now) : cap_(cap), now_(std::move(now)) {}

  // A ticket for a new connection from `address`, which starts out waiting: having sent
  // nothing, or, when `sent` (its first bytes are already there to be read), with progress as
  // of now. None when the cap is reached and no open connection is waiting. `close` is how this
  // connection is closed to make room for a newer one: it is posted to `executor` (the
  // connection's strand), once at most. `has_input`, when given, tells whether bytes wait
  // unread on the connection's socket; it is asked before a silent connection is closed (from
  // any thread, so it may only look at the socket's descriptor).
  // `unsent`, when given, tells how many bytes of the answer the kernel still holds unsent or
  // unacknowledged (SIOCOUTQ; negative when unknown), asked in the same way.
  std::unique_ptr<ConnectionTicket> admit(boost::asio::any_io_executor executor, const std::string& address,
                                          bool sent, std::function<void()> close,
                                          std::function<bool()> has_input = {}, std::function<long()> unsent = {});

 private:
  friend class ConnectionTicket;
  // The groups, in the order they are closed from.
  // The groups, in the order they are closed from; the last three are those with recent
  // progress, by what the connection is doing.
  enum Group { Silent = 0, Stale = 1, RecentHead = 2, RecentAnswer = 3, RecentSignedIn = 4 };
  static constexpr std::size_t kGroups = 5;
  static bool is_recent(std::size_t list) { return list >= RecentHead && list < kGroups; }
  enum class Turn { Request, Answer, SignedInAnswer };
  static Group recent_group(Turn t);
  // Whether its client has taken bytes of its answer since it was last looked at (mu_ held).
  static bool answer_taken(ConnectionTicket::Entry& e);
  void set_turn(ConnectionTicket::Entry& e, Turn turn, bool now_progress);
  // Each address keeps one list per group, in the order of their last progress, and one more of
  // its queued connections (in the order they began to wait), which belong to the Stale group:
  // a queued one may have moved within kRecentProgress, so it cannot join the list of those
  // that aged there without breaking its order.
  static constexpr std::size_t kQueued = kGroups;
  static constexpr std::size_t kLists = kGroups + 1;
  static Group group_of(std::size_t list) { return list == kQueued ? Stale : static_cast<Group>(list); }

  struct Address;
  using Entries = std::list<ConnectionTicket::Entry*>;  // the longest without progress first
  struct Key {
    std::size_t count;
    Clock::time_point oldest;
    const Address* address;
    bool operator<(const Key& o) const;  // the most connections first, then the oldest
  };
  struct Address {
    std::string name;
    std::size_t count = 0;  // its open connections, busy ones included
    std::array<Entries, kLists> waiting;
    std::array<std::set<Key>::iterator, kGroups> keyed;  // valid where first(g) is not null
    // The longest without progress of its connections in group g, or null.
    ConnectionTicket::Entry* first(Group g) const;
  };

  void unkey(Address& a, Group g);
  void rekey(Address& a, Group g);
  void add_waiting(ConnectionTicket::Entry& e, std::size_t list);
  void remove_waiting(ConnectionTicket::Entry& e);
  void count(Address& a, int change);
  void age(Clock::time_point now);  // recent connections with no progress since kRecentProgress become stale
  ConnectionTicket::Entry* choose_room(Clock::time_point now);
  void moved(ConnectionTicket::Entry& e, Clock::time_point now);  // progress at `now`: recent again
  void drop(ConnectionTicket::Entry& e);  // out of the lists and the counts (its address too, when it was the last)

  void progress(ConnectionTicket::Entry& e);
  void set_busy(ConnectionTicket::Entry& e);
  void set_queued(ConnectionTicket::Entry& e);
  void release(ConnectionTicket::Entry& e);

  const std::size_t cap_;
  const Now now_;
  std::mutex mu_;
  std::unordered_map<std::string, Address> addresses_;  // nodes stay put: entries point at them
  std::array<std::set<Key>, kGroups> groups_;          // the addresses with connections in each group
  Entries recent_;                                     // every recent connection, oldest progress first
  std::size_t open_ = 0;  // connections holding a ticket, less those closed to make room
};

}  // namespace dorvane::web
