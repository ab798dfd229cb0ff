#pragma once
// Administrator passwords: bcrypt (version 2b, cost 12, a 16-byte salt from the operating
// system) through libxcrypt. Hashing takes a noticeable fraction of a second by design, so the
// awaitable forms run it on a small pool of its own with three bounded queues (a flood of
// sign-ins is refused, not queued, and never delays the other blocking work); the *_blocking
// forms are for that pool (and tests) only, never for an io_context thread.
//
// bcrypt reads at most 72 bytes of a password, and libxcrypt refuses a long one outright, so
// only the first 72 bytes are handed to it: a password of any length can be set and used, and
// every hash made before stays valid (bcrypt never read past those bytes).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/blocking.hpp"
#include "util/result.hpp"

namespace dorvane::auth {

namespace asio = boost::asio;

inline constexpr int kBcryptCost = 12;
inline constexpr std::size_t kMinPasswordLen = 8;
// The longest password that can be set, in bytes like the shortest (the texts say characters).
// Kept well inside what a log-in form may hold (web/router.hpp: kPublicFormBodyLimit), even with
// every byte percent-encoded, so that every password that can be set can be signed in with.
inline constexpr std::size_t kMaxPasswordLen = 1024;
inline constexpr std::size_t kBcryptPasswordBytes = 72;

// The password pool: threads, and the most jobs running or waiting at once in each of its
// queues, named for whom they serve. The threads take the queues in this order:
//   Device: the checks that must never wait behind others: a browser with a valid device
//     cookie (device_cookie.hpp), an administrator setting a password;
//   KnownAddress: those of an address that signed in within a day;
//   NewAddress: those of addresses without a recent failed sign-in, one per address at a time,
//     the address that first asked earliest first: a crowd whose every attempt comes from a new
//     address puts its attempts there, where nothing yet tells them from a newcomer's, but a
//     newcomer refused "busy" keeps its turn when it retries, and a full queue takes it in
//     place of the last turn waiting. Its bound is that of addresses with a check under way;
//   Failing: the rest: addresses that have failed, the own-password form.
// These bounds are stated in the README, Limits at a glance.
inline constexpr std::size_t kPasswordThreads = 2;
inline constexpr std::size_t kPasswordMaxJobs = 16;
inline constexpr std::size_t kFirstChecksAtOnce = 256;
enum class PasswordQueue { Device, KnownAddress, NewAddress, Failing };
inline constexpr std::string_view kPasswordQueueFull = "too many password checks are waiting";

// The pool of the password work, shaped as above (sign_in_desk.hpp owns the process's one).
std::unique_ptr<BoundedPool> make_password_pool(std::size_t threads = kPasswordThreads);

// A hash of a random password nobody knows, at the cost of real ones: a sign-in for a name
// without an account is checked against it, so that it takes as long as one with an account.
inline constexpr std::string_view kDummyHash = "$2b$12$UUE6JGO3gdA9KlF1IuoCCeSweCxYpk0cI/aspPeQwcHr7enlOE5eC";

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

// The awaitable forms run on `pool` and fail with kPasswordQueueFull when their queue is full.
asio::awaitable<Result<std::string>> hash_password(BoundedPool& pool, std::string password);
asio::awaitable<Result<bool>> verify_password(BoundedPool& pool, std::string password, std::string stored_hash,
                                              PasswordQueue queue = PasswordQueue::Device);

// A check made on behalf of a client. Once `cancel` is emitted (its client hung up, or the
// connection cap closed its connection to make room), the check is dropped unhashed: at once
// while it waits, or when its turn comes; nobody would read its answer. `turn` orders the
// NewAddress queue.
enum class PasswordCheck { Match, Mismatch, QueueFull, Gone };
asio::awaitable<PasswordCheck> check_password(BoundedPool& pool, std::string password, std::string stored_hash,
                                              PasswordQueue queue, asio::cancellation_slot cancel,
                                              std::uint64_t turn = 0);

}  // namespace dorvane::auth
