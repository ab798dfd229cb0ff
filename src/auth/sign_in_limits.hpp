#pragma once
// What one client address may take of the sign-in work, and how often its refusals are logged.
//
// The password threads have room for a few checks at a time (password.hpp). Without a share
// per address, one client that keeps two dozen connections posting wrong passwords holds every
// place, and every administrator elsewhere is refused; with one, that client alone is refused
// past its share and the others still get in. The address is the socket's peer: behind a
// proxy, every client has the proxy's address and shares one share.
//
// A refused sign-in costs the client nothing, so a flood of them is logged as a few counted
// lines per address instead of one line each.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dorvane::auth {

// Sign-ins under way at once (reading the account, checking the password, storing the
// session) for one client address.
inline constexpr std::size_t kSignInsPerAddress = 3;
inline constexpr std::string_view kTooManySignInsFromAddress = "too many sign-ins at once from this address";

// Refusals of one address get at most one log line per this long.
inline constexpr std::chrono::seconds kRefusalReportEvery{5};
// Addresses whose refusals are counted one by one; past them, refusals from further addresses
// are counted together.
inline constexpr std::size_t kMaxReportedAddresses = 1024;

// The places of the sign-ins under way, per client address. An address has an entry only
// while it holds a place, so the table never holds more addresses than there are sign-ins
// under way (at most one per open connection).
class SignInPlaces {
 public:
  explicit SignInPlaces(std::size_t per_address) : per_address_(per_address) {}
  SignInPlaces(const SignInPlaces&) = delete;
  SignInPlaces& operator=(const SignInPlaces&) = delete;

  // One place, given back when it is destroyed.
  class Place {
   public:
    Place(SignInPlaces* owner, std::string address) : owner_(owner), address_(std::move(address)) {}
    Place(Place&& o) noexcept : owner_(o.owner_), address_(std::move(o.address_)) { o.owner_ = nullptr; }
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    ~Place() {
      if (owner_) owner_->give_back(address_);
    }

   private:
    SignInPlaces* owner_;
    std::string address_;
  };

  // A place for the address, or none when it holds all of its share already.
  std::optional<Place> take(const std::string& address);

  std::size_t held(const std::string& address) const;
  std::size_t addresses() const;

 private:
  void give_back(const std::string& address);

  const std::size_t per_address_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::size_t> held_;
};

// One log line about refused sign-ins.
struct RefusalReport {
  std::string address;        // empty: the addresses past the table's bound, together
  std::uint64_t refused = 0;  // refusals since the last line about them, this one included
  std::chrono::seconds over{0};  // time since that line
  bool first = false;            // there was no line about them before (refused is 1)
};

// Decides which refusals get a line: the first of an address, then the first one after each
// `every` since its last line, counting the ones in between. The table of addresses holds at
// most `max_addresses`; an address whose last line is older than `every` makes room for a new
// one, and when none has, the new addresses' refusals are counted together under one entry
// with the same rule. Each call takes constant time.
class RefusalReports {
 public:
  using Clock = std::chrono::steady_clock;
  RefusalReports(std::size_t max_addresses, Clock::duration every) : max_(max_addresses), every_(every) {}
  RefusalReports(const RefusalReports&) = delete;
  RefusalReports& operator=(const RefusalReports&) = delete;

  // Counts one refusal of the address at `now`; gives the line to write, if one is due.
  std::optional<RefusalReport> note(const std::string& address, Clock::time_point now);

  std::size_t addresses() const;

 private:
  struct Entry {
    std::string address;
    Clock::time_point last_line;
    std::uint64_t refused_since = 0;  // not yet in a line
  };
  std::optional<RefusalReport> count(Entry& e, Clock::time_point now);

  const std::size_t max_;
  const Clock::duration every_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // oldest last line first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_address_;
  std::optional<Entry> others_;
};

}  // namespace dorvane::auth
