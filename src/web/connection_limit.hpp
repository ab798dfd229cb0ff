#pragma once
// The cap on open HTTP connections. Every accepted connection takes a ticket; past the cap a
// new connection takes the ticket of another, which is then closed. Which one goes first is
// decided by what the connection is doing, in this order of kinds:
//   1. one that holds a place without having given the server a whole request: a head (or a
//      body) still arriving, or nothing sent yet, for kYoungConnection or longer; the oldest
//      first, by when its turn began (its accept, or the end of its last answer);
//   2. one its client does not use: an idle keep-alive connection, or an answer its client has
//      not taken for kRecentProgress; the longest unused first;
//   3. one whose turn to send a request began less than kYoungConnection ago and that has not
//      given a whole request yet, the oldest first: a browser's fresh connection is never taken
//      for a client that trickles, nor closed while an unused one is open; one whose bytes wait
//      unread in its socket (its request came before the server read it, as a proxy's does)
//      counts as a whole request, until the server reads it and finds it is not;
//   4. a request the server has whole (a sign-in waiting for its check, a page waiting for its
//      place or for its directory), only when no connection of the kinds above is left: the
//      one waiting longest first. Its request is abandoned (connection_link.hpp). Where that
//      one's request has come but is not read yet, the newcomer is refused instead: it is no
//      newer to the server, and a crowd that reconnects as soon as it is closed would otherwise
//      close every request before the server reads it;
//   5. an answer its client takes at its own pace: last, and among those one to a signed-in
//      request after the others.
// What an answer's client has taken is what counts for it: a connection whose answer is going
// out has moved when its client has acknowledged more bytes since it was last looked at,
// whether or not a write waited (a send buffer of megabytes drains for seconds without one).
// The count, not the send queue's length: the server refills the queue as the client drains
// it, so a slow reader's queue can read as full at every look. The count is looked at only
// when the cap must choose, for the connections it would otherwise turn unused or close.
// Within one kind (never across kinds, so that a browser's second connection never closes its
// first) the connection goes first whose address holds the most connections, then the one
// that kind puts first. No address has a hard share (behind a proxy every client has the
// proxy's address). Accepting therefore never runs out of descriptors. A new connection is
// itself one of the young ones: where the cap would close a young connection of an address
// holding fewer connections than the newcomer's, the newcomer is closed instead; otherwise
// it gets in.
//
// Connections are kept per address in lists ordered by their time in their kind, and the
// addresses of each kind in a set ordered by how many connections they hold. A connection's
// own steps (a read or write, a change of kind) only note its new turn and its time in its
// share of the table (one share per thread that serves connections, under a lock of its own that
// no other thread takes then); the lists take in what the shares noted, in the order of its
// times, only when a connection comes or the cap must choose, under the lock of the whole
// table. So a request's steps wake no other thread and wait for none, and each accept, close
// and note costs O(log n) in the number of addresses.
//
// The cap bounds the descriptors the server's connections hold (the README's "Limits at a
// glance" table states it and its setting). A connection refused at the cap, and one closed to
// make room, are logged on the web target, at most one line per address per kCapReportEvery
// (with the count since its last one) for the first kCapReportedAddresses addresses, and the
// others together in one line per interval, as nginx warns when its connections are not enough.
#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "log/refusal_reports.hpp"

namespace dorvane::web {

class ConnectionLimit;

// The log lines of the cap: the addresses whose refusals (and whose connections closed to make
// room) are counted one by one, and how often each gets a line. Past them, a crowd's refusals
// are summed into one line per interval, so that a crowd of any number of addresses grows the
// log by a few lines a minute.
inline constexpr std::size_t kCapReportedAddresses = 8;
inline constexpr std::chrono::seconds kCapReportEvery{60};

// How long a read or write keeps an answer among those its client takes.
inline constexpr std::chrono::seconds kRecentProgress{5};
// How long a connection's turn to send a request is young: it goes after every older one.
inline constexpr std::chrono::seconds kYoungConnection{1};

// One open connection's place under the cap.
class ConnectionTicket {
 public:
  struct Entry;
  ConnectionTicket(std::shared_ptr<ConnectionLimit> limit, std::shared_ptr<Entry> entry)
      : limit_(std::move(limit)), entry_(std::move(entry)) {}
  ~ConnectionTicket();
  ConnectionTicket(const ConnectionTicket&) = delete;
  ConnectionTicket& operator=(const ConnectionTicket&) = delete;

  // Bytes moved between the connection and its client just now: a piece of a request came in
  // (an idle keep-alive connection begins its next request), or a write of the answer went out.
  void progress();
  // Its request is not whole after all: its body is to be read, and it counts again as one
  // whose request is arriving, from when its turn began.
  void receiving();
  // The server has the request whole and is answering it (guard, queues, handler, directory).
  void set_busy();
  // The answer begins to go out (to a signed-in request or not); from now on what counts is
  // what its client takes of it.
  void answering(bool signed_in);
  // The answer went out: an idle keep-alive connection from now, until its next request begins.
  void answered();
  // The server is stopping: an answer goes out with the connection's close.
  bool stopping() const;
  // Bytes of a request have been read (told without the cap's lock; a stop lets it finish).
  void request_read();

 private:
  std::shared_ptr<ConnectionLimit> limit_;
  std::shared_ptr<Entry> entry_;
};

class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `now` is the clock the times are read from (tests give their own). `shares` is how many
  // shares of the table the connections' steps are noted in (one per thread that serves them).
  explicit ConnectionLimit(std::size_t cap, Now now = &Clock::now, std::size_t shares = 1);
  ~ConnectionLimit();

  // A ticket for a new connection from `address`, whose turn to send a request begins now.
  // None only when the cap is zero. `close` is how this connection is closed to make room for
  // a newer one: it is posted to `executor` (the connection's strand), once at most.
  // `acked`, when given, tells how many bytes the client has acknowledged since the connection
  // began (it only grows; negative when unknown); it is asked from any thread, so it may only
  // look at the socket's descriptor.
  // `has_input`, when given, tells whether bytes wait unread on the socket, asked in the same
  // way: a young connection whose request has come but not yet been read counts as a whole one.
  // `by_address` false (a trusted proxy's connection, which carries many clients) puts the
  // connection under an address of its own: it is never weighed by how many its address holds,
  // neither when it is chosen nor as a newcomer.
  // `share` names the share of the table its steps are noted in (taken modulo their count): the
  // one of the thread that serves it, so that no other thread's steps wait for its lock.
  std::unique_ptr<ConnectionTicket> admit(boost::asio::any_io_executor executor, const std::string& address,
                                          std::function<void()> close, std::function<long long()> acked = {},
                                          std::function<bool()> has_input = {}, bool by_address = true,
                                          std::size_t share = 0);

  std::size_t cap() const { return cap_; }

  // The server stops: no connection is admitted from now on; each connection that waits for
  // its client without having begun a request (an idle keep-alive one, or a new one that has
  // sent nothing and has nothing waiting unread) is closed now, and each that comes back to
  // waiting later, once its answer has gone out, is closed then. Gives how many requests are
  // under way (as under_way()).
  std::size_t stop();
  // The connections whose request has begun and is not yet answered in full: a head or body
  // arriving, a request answered, an answer going out.
  std::size_t under_way();
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

 private:
  friend class ConnectionTicket;
  // The kinds, in the order they are closed from.
  enum Kind { Head = 0, Unused = 1, YoungHead = 2, Whole = 3, Answer = 4, SignedInAnswer = 5 };
  static constexpr std::size_t kKinds = 6;
  enum class Turn { Request, Idle, Whole, Answer, SignedInAnswer };

  struct Address;
  struct Share;
  using Entries = std::list<ConnectionTicket::Entry*>;  // by their time in the kind, the earliest first
  struct Key {
    std::size_t count;
    Clock::time_point first;
    const Address* address;
    bool operator<(const Key& o) const;  // the most connections first, then the earliest, then the first come
  };
  struct Address {
    std::string name;   // its key in addresses_
    std::string shown;  // the address itself, for the log
    std::size_t count = 0;  // its open connections
    std::uint64_t came = 0;  // when it came, among the addresses: orders those of one time
    std::array<Entries, kKinds> lists;
    std::array<std::set<Key>::iterator, kKinds> keyed;  // valid where its list is not empty
  };

  // Whether its client has taken bytes of its answer since it was last looked at (mu_ and
  // the shares' locks held).
  static bool answer_taken(ConnectionTicket::Entry& e);
  // Bytes of a request have come on it (or wait unread) and its answer has not gone out whole
  // (mu_ and the shares' locks held).
  static bool request_begun(ConnectionTicket::Entry& e);
  // The connection's close for a stop: made on its strand unless it has begun to read a request.
  static std::function<void()> close_unless_reading(ConnectionTicket::Entry& e);
  // The kind its turn puts it in now.
  Kind kind_of(const ConnectionTicket::Entry& e, Clock::time_point now) const;

  void unkey(Address& a, std::size_t k);
  void rekey(Address& a, std::size_t k);
  // Into the kind of its turn, at its time `since` there.
  void place(ConnectionTicket::Entry& e, Clock::time_point since, Clock::time_point now);
  void unplace(ConnectionTicket::Entry& e);
  void count(Address& a, int change);
  // Young heads grow old; answers without progress for kRecentProgress turn unused.
  void age(Clock::time_point now);
  ConnectionTicket::Entry* choose_room(Clock::time_point now);
  void drop(ConnectionTicket::Entry& e);  // out of the lists and the counts (its address too, when it was the last)

  // Notes the entry's new time in its kind, to be taken into the lists (its share's lock held).
  static void note(ConnectionTicket::Entry& e, Clock::time_point since);
  // Takes what the shares noted into the lists, in the order of its times (mu_ and every
  // share's lock held).
  void catch_up(Clock::time_point now);
  // Every share's lock, taken after mu_ (in their order) and let go together.
  class AllShares;

  void set_turn(ConnectionTicket::Entry& e, Turn turn);
  void progress(ConnectionTicket::Entry& e);
  void receiving(ConnectionTicket::Entry& e);
  void release(ConnectionTicket::Entry& e);
  // "all {cap} connections are in use", why the log lines say a connection was refused or closed.
  std::string at_cap_text() const;

  const std::size_t cap_;
  const Now now_;
  // The lists, the sets, the counts and every entry's place in them; taken before the shares'.
  std::mutex mu_;
  std::vector<std::unique_ptr<Share>> shares_;  // of the entries' turns and their notes
  std::vector<ConnectionTicket::Entry*> noted_;  // catch_up's, kept for its room
  std::unordered_map<std::string, Address> addresses_;  // nodes stay put: entries point at them
  std::array<std::set<Key>, kKinds> kinds_;            // the addresses with connections of each kind
  Entries young_;                                      // every young head, the earliest first
  Entries moving_;                                     // every answer that moves, the earliest progress first
  std::size_t open_ = 0;  // connections holding a ticket, less those closed to make room
  std::uint64_t unweighed_ = 0;  // the connections admitted under an address of their own
  std::uint64_t addresses_come_ = 0;  // the addresses that have come so far
  std::atomic<bool> stopping_{false};  // written under mu_
  // The log lines of connections refused at the cap, and of those closed to make room, by
  // address.
  log::RefusalReports refused_{kCapReportedAddresses, kCapReportEvery};
  log::RefusalReports closed_{kCapReportedAddresses, kCapReportEvery};
};

}  // namespace dorvane::web
