#include "web/connection_limit.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "web/http.hpp"

namespace dorvane::web {

// A share of the table: the turns of its entries, and which of them have changed since the
// lists last took them in.
struct alignas(64) ConnectionLimit::Share {
  std::mutex mu;
  std::size_t index = 0;
  std::uint64_t steps = 0;  // orders the notes of one time
  std::vector<ConnectionTicket::Entry*> noted;
};

// What its share's lock guards (its turn, and what was noted of it) is written by the
// connection's own steps; what mu_ guards (its place in the lists) only where the lists change.
// Both are held to read the one and write the other.
struct ConnectionTicket::Entry : std::enable_shared_from_this<ConnectionTicket::Entry> {
  boost::asio::any_io_executor executor;
  std::function<void()> close;
  std::function<long long()> acked;             // the bytes its client has acknowledged
  std::function<bool()> has_input;              // whether bytes wait unread on its socket
  ConnectionLimit::Share* share = nullptr;
  // Under its share's lock.
  bool presumed_whole = false;                  // young, its request come but not yet read
  long long acked_seen = -1;                    // when last looked at, during this answer
  ConnectionLimit::Turn turn = ConnectionLimit::Turn::Request;
  bool stalled = false;                         // an answer its client has not taken for a while
  ConnectionLimit::Clock::time_point turn_since;  // when its turn to send a request began
  bool closed_for_room = false;                 // taken out of the lists and the count (mu_ too)
  bool begun = false;                           // bytes of a request have come in this turn
  bool noted = false;                           // in its share's notes, at noted_at
  std::size_t noted_at = 0;
  ConnectionLimit::Clock::time_point noted_since;  // its time in the kind of its turn, once taken in
  std::uint64_t noted_step = 0;
  // Under mu_.
  ConnectionLimit::Address* address = nullptr;  // none once closed to make room
  ConnectionLimit::Clock::time_point since;       // its time in its kind
  std::optional<std::size_t> kind;              // none while out of the lists
  ConnectionLimit::Entries::iterator at;        // in its address's list of that kind
  ConnectionLimit::Entries* timed = nullptr;    // young_ or moving_, while in one
  ConnectionLimit::Entries::iterator timed_at;
  // The connection has read bytes of a request not yet answered: written by the connection
  // without a lock, read by a stop.
  std::atomic<bool> reading{false};
};

class ConnectionLimit::AllShares {
 public:
  explicit AllShares(ConnectionLimit& limit) : limit_(limit) {
    for (auto& share : limit_.shares_) share->mu.lock();
  }
  ~AllShares() {
    for (auto& share : limit_.shares_) share->mu.unlock();
  }
  AllShares(const AllShares&) = delete;
  AllShares& operator=(const AllShares&) = delete;

 private:
  ConnectionLimit& limit_;
};

ConnectionLimit::ConnectionLimit(std::size_t cap, Now now, std::size_t shares) : cap_(cap), now_(std::move(now)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, shares); ++i) {
    shares_.push_back(std::make_unique<Share>());
    shares_.back()->index = i;
  }
}

ConnectionLimit::~ConnectionLimit() = default;

ConnectionTicket::~ConnectionTicket() { limit_->release(*entry_); }
void ConnectionTicket::progress() { limit_->progress(*entry_); }
void ConnectionTicket::receiving() { limit_->receiving(*entry_); }
void ConnectionTicket::set_busy() { limit_->set_turn(*entry_, ConnectionLimit::Turn::Whole); }
void ConnectionTicket::answering(bool signed_in) {
  limit_->set_turn(*entry_, signed_in ? ConnectionLimit::Turn::SignedInAnswer : ConnectionLimit::Turn::Answer);
}
void ConnectionTicket::answered() { limit_->set_turn(*entry_, ConnectionLimit::Turn::Idle); }
bool ConnectionTicket::stopping() const { return limit_->stopping(); }
void ConnectionTicket::request_read() { entry_->reading.store(true, std::memory_order_relaxed); }

namespace {

// Puts the entry into a list ordered by time, after those of the same time: looked for from the
// end, where nearly every entry goes.
template <class List, class Time>
typename List::iterator insert_in_order(List& list, ConnectionTicket::Entry* e, Time since) {
  auto it = list.end();
  while (it != list.begin() && (*std::prev(it))->since > since) --it;
  return list.insert(it, e);
}

}  // namespace

bool ConnectionLimit::answer_taken(ConnectionTicket::Entry& e) {
  if ((e.turn != Turn::Answer && e.turn != Turn::SignedInAnswer) || !e.acked) return false;
  const long long acked = e.acked();
  if (acked < 0) return false;
  // The first look during an answer has nothing to compare with: it counts as moving, and the
  // next look (kRecentProgress later at the soonest) tells.
  const bool taken = e.acked_seen < 0 || acked > e.acked_seen;
  e.acked_seen = acked;
  return taken;
}

ConnectionLimit::Kind ConnectionLimit::kind_of(const ConnectionTicket::Entry& e, Clock::time_point now) const {
  switch (e.turn) {
    case Turn::Request:
      return now - e.turn_since >= kYoungConnection ? Head : YoungHead;
    case Turn::Idle:
      return Unused;
    case Turn::Whole:
      return Whole;
    case Turn::Answer:
      return e.stalled ? Unused : Answer;
    case Turn::SignedInAnswer:
      return e.stalled ? Unused : SignedInAnswer;
  }
  return Head;
}

bool ConnectionLimit::Key::operator<(const Key& o) const {
  return std::forward_as_tuple(o.count, first) < std::forward_as_tuple(count, o.first) ||
         (count == o.count && first == o.first && address->came < o.address->came);
}

void ConnectionLimit::unkey(Address& a, std::size_t k) {
  if (!a.lists[k].empty()) kinds_[k].erase(a.keyed[k]);
}

void ConnectionLimit::rekey(Address& a, std::size_t k) {
  if (!a.lists[k].empty()) a.keyed[k] = kinds_[k].insert(Key{a.count, a.lists[k].front()->since, &a}).first;
}

void ConnectionLimit::place(ConnectionTicket::Entry& e, Clock::time_point since, Clock::time_point now) {
  Address& a = *e.address;
  const Kind k = kind_of(e, now);
  e.since = since;
  unkey(a, k);
  e.at = insert_in_order(a.lists[k], &e, since);
  e.kind = k;
  rekey(a, k);
  e.timed = k == YoungHead ? &young_ : (k == Answer || k == SignedInAnswer) ? &moving_ : nullptr;
  if (e.timed) e.timed_at = insert_in_order(*e.timed, &e, since);
}

void ConnectionLimit::unplace(ConnectionTicket::Entry& e) {
  if (!e.kind) return;
  const std::size_t k = *e.kind;
  Address& a = *e.address;
  unkey(a, k);
  a.lists[k].erase(e.at);
  rekey(a, k);
  if (e.timed) e.timed->erase(e.timed_at);
  e.timed = nullptr;
  e.kind.reset();
}

void ConnectionLimit::count(Address& a, int change) {
  for (std::size_t k = 0; k < kKinds; ++k) unkey(a, k);
  a.count = static_cast<std::size_t>(static_cast<long long>(a.count) + change);
  for (std::size_t k = 0; k < kKinds; ++k) rekey(a, k);
}

void ConnectionLimit::note(ConnectionTicket::Entry& e, Clock::time_point since) {
  Share& share = *e.share;
  e.noted_since = since;
  e.noted_step = ++share.steps;
  if (e.noted) return;
  e.noted = true;
  e.noted_at = share.noted.size();
  share.noted.push_back(&e);
}

void ConnectionLimit::catch_up(Clock::time_point now) {
  noted_.clear();
  for (auto& share : shares_) {
    noted_.insert(noted_.end(), share->noted.begin(), share->noted.end());
    share->noted.clear();
  }
  // In the order the steps came: by their times, then (for one time) as each share noted them.
  std::sort(noted_.begin(), noted_.end(), [](const ConnectionTicket::Entry* a, const ConnectionTicket::Entry* b) {
    return std::tie(a->noted_since, a->share->index, a->noted_step) <
           std::tie(b->noted_since, b->share->index, b->noted_step);
  });
  for (ConnectionTicket::Entry* e : noted_) {
    e->noted = false;
    unplace(*e);
    place(*e, e->noted_since, now);
  }
  noted_.clear();
}

void ConnectionLimit::age(Clock::time_point now) {
  // Both lists are in time order, so each loop stops at the first entry still young or moving.
  while (!young_.empty() && now - young_.front()->since >= kYoungConnection) {
    ConnectionTicket::Entry& e = *young_.front();
    unplace(e);
    place(e, e.turn_since, now);
  }
  while (!moving_.empty() && now - moving_.front()->since >= kRecentProgress) {
    ConnectionTicket::Entry& e = *moving_.front();
    unplace(e);
    if (answer_taken(e)) {
      place(e, now, now);  // to the back of the list, as of now
      continue;
    }
    e.stalled = true;
    place(e, e.since, now);
  }
}

ConnectionTicket::Entry* ConnectionLimit::choose_room(Clock::time_point now) {
  for (std::size_t k = 0; k < kKinds;) {
    if (kinds_[k].empty()) {
      ++k;
      continue;
    }
    ConnectionTicket::Entry* e = kinds_[k].begin()->address->lists[k].front();
    // An answer whose client took bytes since it was last looked at moves again. Each one is
    // looked at once per kRecentProgress at most this way.
    if (k == Unused && e->stalled && answer_taken(*e)) {
      unplace(*e);
      e->stalled = false;
      place(*e, now, now);
      continue;
    }
    // A young connection whose request has come, though not yet read, has sent it whole. Each
    // connection is looked at this way once at most.
    if (k == YoungHead && !e->presumed_whole && e->has_input && e->has_input()) {
      unplace(*e);
      e->presumed_whole = true;
      e->turn = Turn::Whole;
      place(*e, e->turn_since, now);
      continue;
    }
    return e;
  }
  return nullptr;
}

std::unique_ptr<ConnectionTicket> ConnectionLimit::admit(boost::asio::any_io_executor executor,
                                                         const std::string& address, std::function<void()> close,
                                                         std::function<long long()> acked,
                                                         std::function<bool()> has_input, bool by_address,
                                                         std::size_t share) {
  if (cap_ == 0 || stopping()) return nullptr;
  auto entry = std::make_shared<ConnectionTicket::Entry>();
  entry->share = shares_[share % shares_.size()].get();
  entry->executor = std::move(executor);
  entry->close = std::move(close);
  entry->acked = std::move(acked);
  entry->has_input = std::move(has_input);
  // The connection closed to make room: how, and on which strand. The close runs there,
  // posted outside the lock.
  std::function<void()> close_for_room;
  boost::asio::any_io_executor room_executor;
  std::string closed_address;  // of the connection closed to make room
  Clock::time_point now;
  // Logged outside the lock.
  const auto refuse = [&] {
    log::log_counted(refused_, kLogTarget, "Connection refused from ", address, ": " + at_cap_text(), now);
    return nullptr;
  };
  {
    std::unique_lock lock(mu_);
    std::optional<AllShares> shares(std::in_place, *this);
    // A refusal lets go of the table before its line is logged.
    const auto refuse_unlocked = [&] {
      shares.reset();
      lock.unlock();
      return refuse();
    };
    now = now_();
    // The steps noted before it come first, as they came before it.
    catch_up(now);
    if (open_ >= cap_) {
      age(now);
      ConnectionTicket::Entry* chosen = choose_room(now);
      if (chosen == nullptr) return refuse_unlocked();
      // The newcomer is young and has sent nothing yet: among the young ones it is weighed by
      // its address as they are, so that a crowd's next connection does not close another
      // client's fresh one (the crowd's own goes instead).
      if (by_address && chosen->kind == YoungHead && chosen->address->name != address) {
        const auto held = addresses_.find(address);
        if (held != addresses_.end() && held->second.count + 1 > chosen->address->count) return refuse_unlocked();
      }
      // One whose request came but has not been read yet is as new to the server as the
      // newcomer: closing it for the newcomer would lose the one that waited longer and gain
      // nothing (a crowd that reconnects at once would keep closing requests before any is
      // read). The newcomer waits its turn instead: it is refused, and room comes back as the
      // server answers the requests it holds.
      if (chosen->presumed_whole) return refuse_unlocked();
      closed_address = chosen->address->shown;
      drop(*chosen);
      chosen->closed_for_room = true;
      chosen->address = nullptr;
      close_for_room = std::move(chosen->close);
      room_executor = chosen->executor;
    }
    // A key no address can have (an address holds no NUL).
    const std::string key = by_address ? address : address + '\0' + std::to_string(++unweighed_);
    auto [it, fresh] = addresses_.try_emplace(key);
    if (fresh) {
      it->second.name = key;
      it->second.shown = address;
      it->second.came = ++addresses_come_;
    }
    entry->address = &it->second;
    entry->turn_since = now;
    count(it->second, +1);
    place(*entry, now, now);
    ++open_;
  }
  if (close_for_room) {
    boost::asio::post(room_executor, std::move(close_for_room));
    log::log_counted(closed_, kLogTarget, "Connection from ", closed_address, " closed to make room: " + at_cap_text(),
                     now);
  }
  return std::make_unique<ConnectionTicket>(shared_from_this(), std::move(entry));
}

std::string ConnectionLimit::at_cap_text() const {
  return fmt::format("all {} connections are in use", cap_);
}

void ConnectionLimit::drop(ConnectionTicket::Entry& e) {
  unplace(e);
  Address* a = e.address;
  count(*a, -1);
  if (a->count == 0) addresses_.erase(a->name);
  --open_;
}

void ConnectionLimit::progress(ConnectionTicket::Entry& e) {
  std::lock_guard lock(e.share->mu);
  if (e.closed_for_room) return;
  if (e.turn == Turn::Idle || e.turn == Turn::Request) e.begun = true;
  switch (e.turn) {
    case Turn::Idle:
      // The next request begins: its turn counts from the end of the last answer.
      e.turn = Turn::Request;
      note(e, e.turn_since);
      break;
    case Turn::Answer:
    case Turn::SignedInAnswer:
      e.stalled = false;
      note(e, now_());
      break;
    case Turn::Whole:
      // Taken for whole while unread, its head turns out to be still arriving.
      if (!e.presumed_whole) break;
      e.presumed_whole = false;
      e.turn = Turn::Request;
      note(e, e.turn_since);
      break;
    case Turn::Request:
      // A request arriving is ordered by when its turn began, not by its bytes: a client that
      // trickles its head stays where it was.
      break;
  }
}

void ConnectionLimit::receiving(ConnectionTicket::Entry& e) {
  std::lock_guard lock(e.share->mu);
  if (e.closed_for_room) return;
  e.turn = Turn::Request;
  e.presumed_whole = false;
  e.begun = true;
  note(e, e.turn_since);
}

void ConnectionLimit::set_turn(ConnectionTicket::Entry& e, Turn turn) {
  std::unique_lock lock(e.share->mu);
  if (e.closed_for_room) return;
  const Clock::time_point now = now_();
  e.turn = turn;
  e.acked_seen = -1;
  e.stalled = false;
  e.presumed_whole = false;
  if (turn == Turn::Idle) {
    e.turn_since = now;
    e.begun = false;
    e.reading.store(false, std::memory_order_relaxed);
  }
  note(e, now);
  if (turn == Turn::Idle && stopping()) {
    auto executor = e.executor;
    auto close = close_unless_reading(e);
    lock.unlock();
    boost::asio::post(executor, std::move(close));
  }
}

std::function<void()> ConnectionLimit::close_unless_reading(ConnectionTicket::Entry& e) {
  // Looked at on the connection's strand, where it reads: a request it has begun to read by then
  // is let finish.
  return [entry = e.shared_from_this(), close = e.close] {
    if (close && !entry->reading.load(std::memory_order_relaxed)) close();
  };
}

bool ConnectionLimit::request_begun(ConnectionTicket::Entry& e) {
  if (e.reading.load(std::memory_order_relaxed)) return true;
  if (e.turn == Turn::Idle) return false;
  if (e.turn == Turn::Request) return e.begun || (e.has_input && e.has_input());
  return true;
}

std::size_t ConnectionLimit::stop() {
  std::vector<std::pair<boost::asio::any_io_executor, std::function<void()>>> closes;
  std::size_t under_way = 0;
  {
    std::lock_guard lock(mu_);
    AllShares shares(*this);
    stopping_ = true;
    for (auto& [name, a] : addresses_)
      for (auto& list : a.lists)
        for (ConnectionTicket::Entry* e : list) {
          if (request_begun(*e)) {
            ++under_way;
          } else if (e->close) {
            closes.emplace_back(e->executor, close_unless_reading(*e));
          }
        }
  }
  for (auto& [executor, close] : closes) boost::asio::post(executor, std::move(close));
  return under_way;
}

std::size_t ConnectionLimit::under_way() {
  std::lock_guard lock(mu_);
  AllShares shares(*this);
  std::size_t n = 0;
  for (auto& [name, a] : addresses_)
    for (auto& list : a.lists)
      for (ConnectionTicket::Entry* e : list)
        if (request_begun(*e)) ++n;
  return n;
}

void ConnectionLimit::release(ConnectionTicket::Entry& e) {
  std::lock_guard lock(mu_);
  std::lock_guard share_lock(e.share->mu);
  if (e.closed_for_room) return;
  if (e.noted) {
    // Out of its share's notes: the last one takes its slot.
    auto& noted = e.share->noted;
    noted[e.noted_at] = noted.back();
    noted[e.noted_at]->noted_at = e.noted_at;
    noted.pop_back();
    e.noted = false;
  }
  drop(e);
}

}  // namespace dorvane::web
