#pragma once
// The directory pages under way per administrator, all of their sessions together. A page of a
// directory server that is slow, or never answers, keeps its connection busy until its
// deadline, and a busy connection is never closed to make room for a new one
// (web/connection_limit.hpp): without a bound per administrator, one signed-in browser (or a
// script that signs in again and again) asking for hundreds of such pages at once would hold
// every connection and keep every other client out. So:
//   - an administrator holds at most kPagesPerAdministrator places; a further page waits for
//     one, in the order asked, up to kPageWait (its connection then counts as waiting, so the
//     connection cap may close it to make room; see the guard);
//   - past kWaitingPerAdministrator waiting, a page is refused at once
//     (kTooManyPagesForAdministrator), as is one whose wait ran out;
//   - when the places held in all would go past the bound in all (half the connection cap),
//     a page is refused at once (kTooManyPagesInAll).
// A refused page makes no directory call and writes no audit row. These bounds are stated in
// the README, Limits at a glance.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dorvane::auth {

inline constexpr std::size_t kPagesPerAdministrator = 8;
inline constexpr std::size_t kWaitingPerAdministrator = 32;
// As long as a page may wait for its directory's answer.
inline constexpr std::chrono::seconds kPageWait{60};
inline constexpr std::string_view kTooManyPagesForAdministrator = "Too many pages under way for this administrator";
inline constexpr std::string_view kTooManyPagesInAll = "Too many pages under way. Try again in a moment.";

// The places in all for a connection cap: half of it, one at least.
constexpr std::size_t pages_in_all(std::size_t connection_cap) { return connection_cap / 2 > 0 ? connection_cap / 2 : 1; }

class AdministratorPages;
// The process's table, sized from the server's own connection cap.
std::shared_ptr<AdministratorPages> administrator_pages_for(std::size_t connection_cap);

// The places of the directory pages under way, per administrator (by name). An administrator
// has an entry only while they hold a place, so the table never holds more names than there
// are pages under way. Safe to use from any thread.
class AdministratorPages : public std::enable_shared_from_this<AdministratorPages> {
 public:
  AdministratorPages(std::size_t per_administrator, std::size_t waiting_per_administrator, std::size_t in_all)
      : per_(per_administrator), waiting_per_(waiting_per_administrator), in_all_(in_all) {}
  AdministratorPages(const AdministratorPages&) = delete;
  AdministratorPages& operator=(const AdministratorPages&) = delete;

  // A page's wait for its place. `wake` is called (under the table's lock, so it must only post
  // to the waiter's own executor) once a place has been handed to it.
  class Waiter {
   public:
    explicit Waiter(std::function<void()> wake) : wake_(std::move(wake)) {}
    // The place handed over, when one was.
    std::shared_ptr<void> place() const;

   private:
    friend class AdministratorPages;
    std::function<void()> wake_;
    std::shared_ptr<void> place_;
    bool queued_ = false;
    mutable std::mutex mu_;
  };

  enum class Admission { Place, Waiting, TooManyWaiting, TooManyInAll };
  struct Asked {
    Admission admission;
    std::shared_ptr<void> place;     // Place: held until the last copy is dropped
    std::shared_ptr<Waiter> waiter;  // Waiting: in the administrator's queue
  };

  // A place for the administrator's page at once, or a place in their queue, or a refusal.
  // The table must be owned by a shared_ptr.
  Asked ask(const std::string& administrator, std::function<void()> wake);

  // The waiter leaves its queue (its wait ran out, its connection is gone); gives the place it
  // was handed meanwhile, if any.
  std::shared_ptr<void> leave(const std::string& administrator, Waiter& waiter);

  // The server stops: every page waiting for a place is woken and refused (as one past the
  // bound in all), and so is every page asked for from now on.
  void stop();
  bool stopping() const;

  std::size_t held(const std::string& administrator) const;
  std::size_t waiting(const std::string& administrator) const;
  std::size_t held_in_all() const;
  std::size_t administrators() const;

 private:
  class Place;
  struct Entry {
    std::size_t held = 0;
    std::deque<std::shared_ptr<Waiter>> queue;  // the first asked first
  };

  std::shared_ptr<void> new_place(const std::string& administrator);  // mu_ held
  void give_back(const std::string& administrator);

  const std::size_t per_;
  const std::size_t waiting_per_;
  const std::size_t in_all_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t held_in_all_ = 0;
  bool stopping_ = false;
};

}  // namespace dorvane::auth
