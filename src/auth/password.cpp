#include "auth/password.hpp"

#include <crypt.h>
#include <string.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "secrets/crypto.hpp"
#include "web/connection_link.hpp"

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

BoundedPool& password_pool() {
  static BoundedPool pool(kPasswordThreads, {BoundedPool::Shape{kPasswordMaxJobs},
                                             BoundedPool::Shape{kPasswordMaxJobs},
                                             BoundedPool::Shape{kFirstChecksAtOnce, false, true},
                                             BoundedPool::Shape{kPasswordMaxJobs}});
  return pool;
}

}  // namespace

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

asio::awaitable<Result<std::string>> hash_password(std::string password) {
  auto job = [&password] { return hash_password_blocking(password); };
  auto r = co_await password_pool().try_run(std::move(job), PasswordQueue::First);
  secrets::wipe(password);
  if (!r) co_return Result<std::string>(fail(std::string(kPasswordQueueFull)));
  co_return std::move(*r);
}

asio::awaitable<Result<bool>> verify_password(std::string password, std::string stored_hash, PasswordQueue queue) {
  auto job = [&password, &stored_hash] { return verify_password_blocking(password, stored_hash); };
  auto ok = co_await password_pool().try_run(std::move(job), queue);
  secrets::wipe(password);
  if (!ok) co_return Result<bool>(fail(std::string(kPasswordQueueFull)));
  co_return *ok;
}

asio::awaitable<PasswordCheck> check_password(std::string password, std::string stored_hash, PasswordQueue queue,
                                              std::shared_ptr<web::ConnectionLink> link, std::uint64_t turn) {
  if (!link) {
    auto checked = co_await verify_password(std::move(password), std::move(stored_hash), queue);
    if (!checked) co_return PasswordCheck::QueueFull;
    co_return *checked ? PasswordCheck::Match : PasswordCheck::Mismatch;
  }
  if (link->gone()) {
    secrets::wipe(password);
    co_return PasswordCheck::Gone;
  }
  auto job = [&password, &stored_hash] { return verify_password_blocking(password, stored_hash); };
  BoundedPool::Abandon abandon(password_pool(), [link] { return link->gone(); });
  std::optional<bool> ok;
  {
    // The mark ends before the abandon does: it is what calls leave().
    auto mark = link->queued([&abandon] { abandon.leave(); });
    ok = co_await password_pool().try_run(std::move(job), queue, &abandon, turn);
  }
  secrets::wipe(password);
  if (abandon.left()) co_return PasswordCheck::Gone;
  if (!ok) co_return PasswordCheck::QueueFull;
  co_return *ok ? PasswordCheck::Match : PasswordCheck::Mismatch;
}

}  // namespace dorvane::auth
