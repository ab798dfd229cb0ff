#include "web/connection_limit.hpp"

#include <boost/asio/post.hpp>

#include <functional>
#include <optional>
#include <tuple>

namespace dorvane::web {

struct ConnectionTicket::Entry {
  boost::asio::any_io_executor executor;
  std::function<void()> close;
  std::function<bool()> has_input;              // whether bytes wait unread on its socket
  std::function<long()> unsent;                 // the bytes its socket still holds unsent
  long unsent_seen = -1;                        // when last looked at, during this answer
  ConnectionLimit::Turn turn = ConnectionLimit::Turn::Request;
  ConnectionLimit::Address* address = nullptr;  // none once closed to make room
  ConnectionLimit::Clock::time_point last;      // its admission, or its last progress
  std::optional<std::size_t> list;              // of its address's lists; none while busy
  ConnectionLimit::Entries::iterator at;        // in that list
  ConnectionLimit::Entries::iterator recent_at; // in the list of all recent ones, while recent
  bool closed_for_room = false;                 // taken out of the lists and the count
};

ConnectionTicket::~ConnectionTicket() { limit_->release(*entry_); }
void ConnectionTicket::progress() { limit_->progress(*entry_); }
void ConnectionTicket::set_busy() { limit_->set_busy(*entry_); }
void ConnectionTicket::set_queued() { limit_->set_queued(*entry_); }
void ConnectionTicket::answering(bool signed_in) {
  limit_->set_turn(*entry_, signed_in ? ConnectionLimit::Turn::SignedInAnswer : ConnectionLimit::Turn::Answer, false);
}
void ConnectionTicket::answered() { limit_->set_turn(*entry_, ConnectionLimit::Turn::Request, true); }

ConnectionLimit::Group ConnectionLimit::recent_group(Turn t) {
  switch (t) {
    case Turn::Answer:
      return RecentAnswer;
    case Turn::SignedInAnswer:
      return RecentSignedIn;
    case Turn::Request:
      break;
  }
  return RecentHead;
}

bool ConnectionLimit::answer_taken(ConnectionTicket::Entry& e) {
  if (e.turn == Turn::Request || !e.unsent || (e.list && *e.list == kQueued)) return false;
  const long unsent = e.unsent();
  if (unsent < 0) return false;
  // The first look during an answer has nothing to compare with: it counts as moving, and the
  // next look (kRecentProgress later at the soonest) tells.
  const bool taken = e.unsent_seen < 0 || unsent < e.unsent_seen;
  e.unsent_seen = unsent;
  return taken;
}

ConnectionTicket::Entry* ConnectionLimit::Address::first(Group g) const {
  const Entries& own = waiting[g];
  if (g != Stale) return own.empty() ? nullptr : own.front();
  const Entries& queued = waiting[kQueued];
  if (own.empty()) return queued.empty() ? nullptr : queued.front();
  if (queued.empty()) return own.front();
  return queued.front()->last < own.front()->last ? queued.front() : own.front();
}

bool ConnectionLimit::Key::operator<(const Key& o) const {
  return std::forward_as_tuple(o.count, oldest) < std::forward_as_tuple(count, o.oldest) ||
         (count == o.count && oldest == o.oldest && std::less<const Address*>()(address, o.address));
}

void ConnectionLimit::unkey(Address& a, Group g) {
  if (a.first(g) != nullptr) groups_[g].erase(a.keyed[g]);
}

void ConnectionLimit::rekey(Address& a, Group g) {
  if (const auto* first = a.first(g)) a.keyed[g] = groups_[g].insert(Key{a.count, first->last, &a}).first;
}

void ConnectionLimit::add_waiting(ConnectionTicket::Entry& e, std::size_t list) {
  Address& a = *e.address;
  Group g = group_of(list);
  unkey(a, g);
  a.waiting[list].push_back(&e);
  e.at = std::prev(a.waiting[list].end());
  e.list = list;
  rekey(a, g);
  if (is_recent(list)) {
    recent_.push_back(&e);
    e.recent_at = std::prev(recent_.end());
  }
}

void ConnectionLimit::remove_waiting(ConnectionTicket::Entry& e) {
  if (!e.list) return;
  std::size_t list = *e.list;
  Group g = group_of(list);
  Address& a = *e.address;
  unkey(a, g);
  a.waiting[list].erase(e.at);
  rekey(a, g);
  if (is_recent(list)) recent_.erase(e.recent_at);
  e.list.reset();
}

void ConnectionLimit::count(Address& a, int change) {
  for (std::size_t g = 0; g < kGroups; ++g) unkey(a, static_cast<Group>(g));
  a.count = static_cast<std::size_t>(static_cast<long long>(a.count) + change);
  for (std::size_t g = 0; g < kGroups; ++g) rekey(a, static_cast<Group>(g));
}

void ConnectionLimit::age(Clock::time_point now) {
  // Progress only ever appends to the list of recent ones, so it is in time order, and so is
  // each address's list of stale ones that it feeds.
  while (!recent_.empty() && now - recent_.front()->last >= kRecentProgress) {
    ConnectionTicket::Entry& e = *recent_.front();
    if (answer_taken(e)) {
      moved(e, now);  // to the back of the list, as of now: the loop ends
      continue;
    }
    remove_waiting(e);
    add_waiting(e, Stale);
  }
}

ConnectionTicket::Entry* ConnectionLimit::choose_room(Clock::time_point now) {
  for (std::size_t g = 0; g < kGroups;) {
    if (groups_[g].empty()) {
      ++g;
      continue;
    }
    const Address* a = groups_[g].begin()->address;
    ConnectionTicket::Entry* e = a->first(static_cast<Group>(g));
    // A client may send its request right after the accept, before its connection's thread has
    // come round to read it: bytes waiting in the socket are progress too. Each connection
    // leaves the silent group at most once, so this costs no more than the accepts did.
    if (g == Silent && e->has_input && e->has_input()) {
      moved(*e, now);
      continue;
    }
    // An answer whose client took bytes since it was last looked at has moved. Each connection
    // is looked at once per kRecentProgress at most this way, as it leaves this group.
    if (g == Stale && answer_taken(*e)) {
      moved(*e, now);
      continue;
    }
    return e;
  }
  return nullptr;
}

std::unique_ptr<ConnectionTicket> ConnectionLimit::admit(boost::asio::any_io_executor executor,
                                                         const std::string& address, bool sent,
                                                         std::function<void()> close,
                                                         std::function<bool()> has_input,
                                                         std::function<long()> unsent) {
  auto entry = std::make_shared<ConnectionTicket::Entry>();
  entry->executor = std::move(executor);
  entry->close = std::move(close);
  entry->has_input = std::move(has_input);
  entry->unsent = std::move(unsent);
  // The connection closed to make room: how, and on which strand. The close runs there,
  // posted outside the lock.
  std::function<void()> close_for_room;
  boost::asio::any_io_executor room_executor;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_();
    if (open_ >= cap_) {
      age(now);
      ConnectionTicket::Entry* chosen = choose_room(now);
      if (chosen == nullptr) return nullptr;
      drop(*chosen);
      chosen->closed_for_room = true;
      chosen->address = nullptr;
      close_for_room = std::move(chosen->close);
      room_executor = chosen->executor;
    }
    auto [it, fresh] = addresses_.try_emplace(address);
    if (fresh) it->second.name = address;
    entry->address = &it->second;
    entry->last = now;
    count(it->second, +1);
    add_waiting(*entry, sent ? RecentHead : Silent);
    ++open_;
  }
  if (close_for_room) boost::asio::post(room_executor, std::move(close_for_room));
  return std::make_unique<ConnectionTicket>(shared_from_this(), std::move(entry));
}

void ConnectionLimit::moved(ConnectionTicket::Entry& e, Clock::time_point now) {
  remove_waiting(e);
  e.last = now;
  add_waiting(e, recent_group(e.turn));
}

void ConnectionLimit::drop(ConnectionTicket::Entry& e) {
  remove_waiting(e);
  Address* a = e.address;
  count(*a, -1);
  if (a->count == 0) addresses_.erase(a->name);
  --open_;
}

void ConnectionLimit::progress(ConnectionTicket::Entry& e) {
  std::lock_guard lock(mu_);
  if (e.closed_for_room) return;
  moved(e, now_());
}

void ConnectionLimit::set_busy(ConnectionTicket::Entry& e) {
  std::lock_guard lock(mu_);
  if (e.closed_for_room) return;
  remove_waiting(e);
}

void ConnectionLimit::set_turn(ConnectionTicket::Entry& e, Turn turn, bool now_progress) {
  std::lock_guard lock(mu_);
  e.turn = turn;
  e.unsent_seen = -1;
  if (e.closed_for_room) return;
  if (now_progress) moved(e, now_());
}

void ConnectionLimit::set_queued(ConnectionTicket::Entry& e) {
  std::lock_guard lock(mu_);
  if (e.closed_for_room) return;
  remove_waiting(e);
  e.last = now_();
  add_waiting(e, kQueued);
}

void ConnectionLimit::release(ConnectionTicket::Entry& e) {
  std::lock_guard lock(mu_);
  if (e.closed_for_room) return;
  drop(e);
}

}  // namespace dorvane::web
