#pragma once
// Administrator passwords: bcrypt (version 2b, cost 12, a 16-byte salt from the operating
// system) through libxcrypt. Hashing takes a noticeable fraction of a second by design, so the
// awaitable forms run it on the blocking pool; the *_blocking forms are for that pool (and
// tests) only, never for an io_context thread.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace dorvane::auth {

namespace asio = boost::asio;

inline constexpr int kBcryptCost = 12;
inline constexpr std::size_t kMinPasswordLen = 8;

// libxcrypt reads a password up to its first NUL byte, so a password holding one would be
// hashed shorter than it was typed: such passwords are refused wherever one is set.
inline constexpr std::string_view kNulPasswordMessage = "Password must not contain a NUL character";

bool has_nul(std::string_view password);

// The 60-character "$2b$12$..." text of the password. Fails on a password with a NUL byte
// and when libxcrypt cannot make a salt or a hash.
Result<std::string> hash_password_blocking(std::string_view password);

// True when the password matches the stored hash. A stored text that is not a bcrypt hash,
// and a password with a NUL byte, never match.
bool verify_password_blocking(std::string_view password, std::string_view stored_hash);

asio::awaitable<Result<std::string>> hash_password(std::string password);
asio::awaitable<bool> verify_password(std::string password, std::string stored_hash);

}  // namespace dorvane::auth
