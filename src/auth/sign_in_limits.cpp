/*
 * Counts the place before it builds the Place, so a refused address has nothing to give back.
 */
#include "auth/sign_in_limits.hpp"

namespace dorvane::auth {

std::optional<SignInPlaces::Place> SignInPlaces::take(const std::string& address) {
  if (!places_.take(address)) return std::nullopt;
  return std::optional<Place>(std::in_place, this, address);
}

}  // namespace dorvane::auth
