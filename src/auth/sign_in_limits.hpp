#pragma once
// What one client address may take of the sign-in work.
//
// The password threads have room for a few checks at a time (password.hpp). Without a share
// per address, one client that keeps two dozen connections posting wrong passwords holds every
// place, and every administrator elsewhere is refused; with one, that client alone is refused
// past its share (503, to try again in a moment) and the others still get in. The address is
// the client's: behind a trusted proxy, the client that proxy names (web/trusted_proxies.hpp).
// A browser with a valid device cookie takes no place: nothing of its address holds it back.
//
// A refused sign-in costs the client nothing, so a flood of them is logged as a few counted
// lines per address instead of one line each (log/refusal_reports.hpp). The shares are stated
// in the README, Limits at a glance.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/place_counts.hpp"

namespace dorvane::auth {

// Sign-ins under way at once (reading the account, checking the password, storing the
// session) for one client address.
inline constexpr std::size_t kSignInsPerAddress = 3;
inline constexpr std::string_view kTooManySignInsFromAddress = "too many sign-ins at once from this address";

// A browser with its valid device cookie has one password check at a time: a second waits
// behind the first, in the order they came, up to kDeviceCheckWait, and past
// kDeviceChecksWaiting waiting one is refused as busy. So a burst from one cookie takes one
// place of the Device password queue (password.hpp), not all of them, and its checks under way
// count against its failures (sign_in_failures.hpp) before they are decided.
inline constexpr std::size_t kDeviceChecksWaiting = 2;
inline constexpr std::chrono::seconds kDeviceCheckWait{10};
inline constexpr std::string_view kTooManyChecksFromDevice = "too many sign-ins at once from this browser";

// The places of the sign-ins under way, per client address. An address has an entry only
// while it holds a place, so the table never holds more addresses than there are sign-ins
// under way (at most one per open connection).
class SignInPlaces {
 public:
  explicit SignInPlaces(std::size_t per_address) : places_(per_address) {}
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
      if (owner_) owner_->places_.give_back(address_);
    }

   private:
    SignInPlaces* owner_;
    std::string address_;
  };

  // A place for the address, or none when it holds all of its share already.
  std::optional<Place> take(const std::string& address);

  std::size_t held(const std::string& address) const { return places_.held(address); }
  std::size_t addresses() const { return places_.keys(); }

 private:
  PlaceCounts places_;
};

}  // namespace dorvane::auth
