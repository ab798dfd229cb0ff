/*
 * Hands out counted places per key and takes them back through a destructor. A caller asks once
 * and gets a place, a refusal or a queued waiter; dropping the last copy of a place runs
 * give_back, which serves the first waiter or lowers the counts. The table's mutex guards the
 * entries, the counts and queued_, a waiter's own mutex guards its place_, and where both are
 * needed the table's is locked first. A queued caller ends its wait through leave, or its waiter
 * can still be handed a place.
 */
#include "auth/session_pages.hpp"

#include <algorithm>

namespace dorvane::auth {

// Its pointer keeps the table alive until the last place is gone. The destructor locks the table's
// mutex, so a place must never be dropped while that mutex is held.
class AdministratorPages::Place {
 public:
  Place(std::shared_ptr<AdministratorPages> owner, std::string administrator)
      : owner_(std::move(owner)), administrator_(std::move(administrator)) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { owner_->give_back(administrator_); }

 private:
  std::shared_ptr<AdministratorPages> owner_;
  std::string administrator_;
};

std::shared_ptr<AdministratorPages> administrator_pages_for(std::size_t connection_cap) {
  return std::make_shared<AdministratorPages>(kPagesPerAdministrator, kWaitingPerAdministrator,
                                              pages_in_all(connection_cap));
}

std::shared_ptr<void> AdministratorPages::Waiter::place() const {
  std::lock_guard lk(mu_);
  return place_;
}

std::shared_ptr<void> AdministratorPages::new_place(const std::string& administrator) {
  return std::make_shared<Place>(shared_from_this(), administrator);
}

AdministratorPages::Asked AdministratorPages::ask(const std::string& administrator, std::function<void()> wake) {
  std::lock_guard lk(mu_);
  if (stopping_) return {Admission::TooManyInAll, nullptr, nullptr};
  auto [it, fresh] = entries_.try_emplace(administrator);
  Entry& e = it->second;
  if (e.held < per_) {
    if (held_in_all_ >= in_all_) {
      // A fresh entry holds no place, so no give_back would ever come to remove it.
      if (fresh) entries_.erase(it);
      return {Admission::TooManyInAll, nullptr, nullptr};
    }
    ++e.held;
    ++held_in_all_;
    return {Admission::Place, new_place(administrator), nullptr};
  }
  if (e.queue.size() >= waiting_per_) return {Admission::TooManyWaiting, nullptr, nullptr};
  auto waiter = std::make_shared<Waiter>(std::move(wake));
  waiter->queued_ = true;
  e.queue.push_back(waiter);
  return {Admission::Waiting, nullptr, waiter};
}

std::shared_ptr<void> AdministratorPages::leave(const std::string& administrator, Waiter& waiter) {
  std::shared_ptr<void> place;
  {
    std::lock_guard lk(mu_);
    // After a hand-over queued_ is already false, and the place waits in the waiter instead of the
    // queue.
    if (waiter.queued_) {
      waiter.queued_ = false;
      auto it = entries_.find(administrator);
      if (it != entries_.end()) {
        auto& q = it->second.queue;
        q.erase(std::remove_if(q.begin(), q.end(), [&](const auto& w) { return w.get() == &waiter; }), q.end());
      }
    }
    std::lock_guard wl(waiter.mu_);
    place = std::move(waiter.place_);
  }
  // A place handed over after all goes back (and on to the next waiter) outside the lock.
  return place;
}

void AdministratorPages::give_back(const std::string& administrator) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(administrator);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  // With 8 held of 8 and 3 waiting, a return leaves 8 held and 2 waiting, so a newcomer still
  // finds the limit reached and cannot overtake the queue.
  if (!e.queue.empty()) {
    // The place goes on to the first waiter: the counts stay as they are.
    std::shared_ptr<Waiter> next = std::move(e.queue.front());
    e.queue.pop_front();
    next->queued_ = false;
    {
      std::lock_guard wl(next->mu_);
      next->place_ = new_place(administrator);
    }
    if (next->wake_) next->wake_();
    return;
  }
  --e.held;
  --held_in_all_;
  // The queue is empty on this path, so erasing the entry loses no waiter.
  if (e.held == 0) entries_.erase(it);
}

// Places already held stay counted and come back through give_back. Woken waiters receive no place
// and must read stopping() to learn why.
void AdministratorPages::stop() {
  std::lock_guard lk(mu_);
  stopping_ = true;
  for (auto& [name, e] : entries_) {
    for (auto& waiter : e.queue) {
      waiter->queued_ = false;
      if (waiter->wake_) waiter->wake_();
    }
    e.queue.clear();
  }
}

bool AdministratorPages::stopping() const {
  std::lock_guard lk(mu_);
  return stopping_;
}

std::size_t AdministratorPages::held(const std::string& administrator) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(administrator);
  return it == entries_.end() ? 0 : it->second.held;
}

std::size_t AdministratorPages::waiting(const std::string& administrator) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(administrator);
  return it == entries_.end() ? 0 : it->second.queue.size();
}

std::size_t AdministratorPages::held_in_all() const {
  std::lock_guard lk(mu_);
  return held_in_all_;
}

std::size_t AdministratorPages::administrators() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace dorvane::auth
