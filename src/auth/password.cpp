#include "auth/password.hpp"

#include <crypt.h>
#include <string.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "runtime/request_cancel.hpp"
#include "secrets/crypto.hpp"

namespace dorvane::auth {

namespace {

// The bcrypt alphabet of salts and hashes.
bool bcrypt_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
}

// "$2a$", "$2b$" or "$2y$", two cost digits, "$", 53 characters of the alphabet: 60 in all.
bool readable_bcrypt(std::string_view h) {
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9') return false;
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (std::size_t i = 7; i < h.size(); ++i)
    if (!bcrypt_char(h[i])) return false;
  return true;
}

// libxcrypt's work area is large (tens of kilobytes): keep it off the stack, zeroed as the
// library asks, and wiped afterwards since it held the password.
struct CryptArea {
  std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  ~CryptArea() { explicit_bzero(data.get(), sizeof *data); }
};

// What bcrypt is given of a password.
std::string bcrypt_phrase(std::string_view password) { return std::string(password.substr(0, kBcryptPasswordBytes)); }

BoundedPool::Queue pool_queue(PasswordQueue queue) {
  switch (queue) {
    case PasswordQueue::Device:
      return BoundedPool::Queue::First;
    case PasswordQueue::KnownAddress:
      return BoundedPool::Queue::Second;
    case PasswordQueue::NewAddress:
      return BoundedPool::Queue::Third;
    case PasswordQueue::Failing:
      break;
  }
  return BoundedPool::Queue::Fourth;
}

}  // namespace

std::unique_ptr<BoundedPool> make_password_pool(std::size_t threads) {
  return std::make_unique<BoundedPool>(threads, std::array<BoundedPool::Shape, BoundedPool::kQueues>{
                                                    BoundedPool::Shape{kPasswordMaxJobs},
                                                    BoundedPool::Shape{kPasswordMaxJobs},
                                                    BoundedPool::Shape{kFirstChecksAtOnce, false, true},
                                                    BoundedPool::Shape{kPasswordMaxJobs}});
}

bool has_nul(std::string_view password) { return password.find('\0') != std::string_view::npos; }

Result<std::string> hash_password_blocking(std::string_view password) {
  if (has_nul(password)) return fail(std::string(kNulPasswordMessage));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt takes the salt from the operating system.
  errno = 0;
  if (!crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting))
    return fail(std::string("could not make a salt: ") + std::strerror(errno ? errno : EINVAL));
  std::string phrase = bcrypt_phrase(password);
  CryptArea area;
  errno = 0;
  const char* out = crypt_rn(phrase.c_str(), setting, area.data.get(), static_cast<int>(sizeof *area.data));
  secrets::wipe(phrase);
  if (!out || out[0] == '*') return fail(std::string("bcrypt failed: ") + std::strerror(errno ? errno : EINVAL));
  std::string hash(out);
  if (!readable_bcrypt(hash)) return fail("bcrypt gave an unexpected hash text");
  return hash;
}

bool verify_password_blocking(std::string_view password, std::string_view stored_hash) {
  if (has_nul(password) || !readable_bcrypt(stored_hash)) return false;
  std::string phrase = bcrypt_phrase(password);
  std::string setting(stored_hash);
  CryptArea area;
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), area.data.get(), static_cast<int>(sizeof *area.data));
  secrets::wipe(phrase);
  if (!out || out[0] == '*') return false;
  return secrets::constant_time_equal(out, stored_hash);
}

asio::awaitable<Result<std::string>> hash_password(BoundedPool& pool, std::string password) {
  auto job = [&password] { return hash_password_blocking(password); };
  auto r = co_await pool.try_run(std::move(job), pool_queue(PasswordQueue::Device));
  secrets::wipe(password);
  if (!r) co_return Result<std::string>(fail(std::string(kPasswordQueueFull)));
  co_return std::move(*r);
}

asio::awaitable<Result<bool>> verify_password(BoundedPool& pool, std::string password, std::string stored_hash,
                                              PasswordQueue queue) {
  auto job = [&password, &stored_hash] { return verify_password_blocking(password, stored_hash); };
  auto ok = co_await pool.try_run(std::move(job), pool_queue(queue));
  secrets::wipe(password);
  if (!ok) co_return Result<bool>(fail(std::string(kPasswordQueueFull)));
  co_return *ok;
}

asio::awaitable<PasswordCheck> check_password(BoundedPool& pool, std::string password, std::string stored_hash,
                                              PasswordQueue queue, asio::cancellation_slot cancel,
                                              std::uint64_t turn) {
  // Set where the cancellation is emitted (the client's connection strand), read on a pool
  // thread when the job's turn comes.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto job = [&password, &stored_hash] { return verify_password_blocking(password, stored_hash); };
  BoundedPool::Abandon abandon(pool, [cancelled] { return cancelled->load(std::memory_order_acquire); });
  std::optional<bool> ok;
  if (cancel.is_connected()) {
    cancel.assign([cancelled, &abandon](asio::cancellation_type type) {
      // Only its client's end drops it: a stop lets a check under way finish.
      if ((type & kClientGone) == asio::cancellation_type::none) return;
      cancelled->store(true, std::memory_order_release);
      abandon.leave();
    });
  }
  ok = co_await pool.try_run(std::move(job), pool_queue(queue), &abandon, turn);
  // The handler goes before the abandon does: it is what calls leave().
  if (cancel.is_connected()) cancel.clear();
  secrets::wipe(password);
  if (abandon.left()) co_return PasswordCheck::Gone;
  if (!ok) co_return PasswordCheck::QueueFull;
  co_return *ok ? PasswordCheck::Match : PasswordCheck::Mismatch;
}

}  // namespace dorvane::auth
