#pragma once
// The sign-in desk: everything the process keeps to decide whose password is checked, when,
// and in which order, in one place that start-up builds once (AppState) and a test can build
// afresh with a clock of its own.
//
// It bounds the work that anyone who can reach the log-in form can make the server do: the
// sign-ins under way per client address (sign_in_limits.hpp), the checks of one browser with
// its device cookie, the waits after failed sign-ins per address and per browser
// (sign_in_failures.hpp), the order of the password checks (password.hpp: the four queues and
// their bounds) and the log lines of the refusals (log/refusal_reports.hpp). Every table it
// holds has a fixed bound, and every bound is stated in the README, Limits at a glance.
//
// A sign-in asks the desk first (admit), has its password checked by the desk (check), then
// tells it how that went (checked, then failed or succeeded). The own-password form of a
// signed-in session has a check of its own (check_current_password), with its waits counted
// per session.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/password.hpp"
#include "auth/session_pages.hpp"
#include "auth/sign_in_failures.hpp"
#include "auth/sign_in_limits.hpp"
#include "auth/sign_in_successes.hpp"
#include "auth/sign_in_turns.hpp"
#include "log/refusal_reports.hpp"
#include "runtime/blocking.hpp"
#include "runtime/request_cancel.hpp"
#include "util/result.hpp"

namespace dorvane::auth {

namespace asio = boost::asio;

// Where the sign-in policy logs (failed sign-ins, refusals, store failures of log-in).
inline constexpr std::string_view kSignInLogTarget = "Dorvane::auth";

class SignInDesk {
 public:
  using Clock = std::chrono::steady_clock;
  // The desk's clock: the steady clock, or a test's.
  using Now = std::function<Clock::time_point()>;

  explicit SignInDesk(Now now = Clock::now, std::size_t password_threads = kPasswordThreads);
  SignInDesk(const SignInDesk&) = delete;
  SignInDesk& operator=(const SignInDesk&) = delete;

  // Why a sign-in is refused before its password is checked.
  enum class Refusal {
    None,
    MustWait,    // its address (or browser) still waits after its failures: `wait`
    ShareTaken,  // its address holds all of its sign-ins under way
    DeviceBusy,  // its browser has a check under way and enough waiting behind it
    Gone,        // its client went while it waited for its browser's turn
  };
  struct Admission {
    Refusal refused = Refusal::None;
    PasswordQueue queue = PasswordQueue::Device;
    Clock::duration wait{0};      // MustWait: how long still
    std::shared_ptr<void> place;  // held to the end of the sign-in
    std::uint64_t turn = 0;       // orders the NewAddress queue
    std::string client;
    std::optional<std::string> device;  // the nonce of a valid device cookie
  };

  // Whether the sign-in of `client` (the address of the per-address rules), or of the browser
  // whose valid device cookie has the nonce `device`, may have its password checked, and in
  // which queue. A browser goes first: nothing another client or its address does refuses or
  // delays it, and it waits behind its own check under way (up to kDeviceCheckWait, or until
  // `cancel`, its request's, says its client has gone). An address waiting after its failures is refused before
  // any work, then its share of sign-ins under way is taken; an address that signed in lately
  // is checked next, then one without a recent failure (its turn kept across retries), then
  // those that have failed.
  asio::awaitable<Admission> admit(std::string client, std::optional<std::string> device,
                                   RequestCancel* cancel);

  // The password check of an admitted sign-in, in its queue (cancel: password.hpp).
  asio::awaitable<PasswordCheck> check(const Admission& admission, std::string password, std::string stored_hash,
                                       asio::cancellation_slot cancel);
  // Its check was made: the address's next attempt takes a turn of its own.
  void checked(const Admission& admission);
  // A failed sign-in counts on the browser with its cookie alone, else on the address, which
  // is no longer one that signed in lately once it has to wait (one typo does not send an
  // administrator behind every crowd).
  void failed(const Admission& admission);
  // A browser with its cookie proved itself, not its address: the address's failures and
  // standing stay as they were, for whoever else signs in from there.
  void succeeded(const Admission& admission);

  // The current password given on the own-password form of the session with stored key
  // `session`: one check per session at a time, in the Failing queue, and a session that
  // keeps giving wrong ones waits as an address does. `wait` above zero: refused, this long
  // still to wait (nothing checked); else `checked` (QueueFull also when the session's check
  // is under way already).
  struct CurrentPassword {
    Clock::duration wait{0};
    PasswordCheck checked = PasswordCheck::QueueFull;
  };
  asio::awaitable<CurrentPassword> check_current_password(const std::string& session, std::string password,
                                                          std::string stored_hash, asio::cancellation_slot cancel);

  // A new password's hash, in the first queue: an administrator setting one never waits
  // behind a crowd that guesses.
  asio::awaitable<Result<std::string>> hash_password(std::string password);

  // A refusal that the client may retry at once: a few counted lines per address.
  void log_refusal(const std::string& who, std::string_view reason);

  Clock::time_point now() const { return now_(); }
  BoundedPool& password_pool() { return *passwords_; }
  const SignInFailures& address_failures() const { return address_failures_; }
  const SignInFailures& device_failures() const { return device_failures_; }
  const SignInPlaces& places() const { return places_; }

 private:
  Admission admit_address(std::string client);

  const Now now_;
  // Failed sign-ins by client address, and by the nonce of a valid device cookie.
  SignInFailures address_failures_;
  SignInFailures device_failures_{kMaxFailingDevices};
  // Addresses that signed in lately: their checks go ahead of new addresses'.
  SignInSuccesses successes_;
  // The first attempt of each address without a recent failure: its turn in NewAddress.
  SignInTurns turns_;
  // Sign-ins under way per client address.
  SignInPlaces places_{kSignInsPerAddress};
  // Each browser's check under way (one at a time) and those waiting behind it.
  std::shared_ptr<AdministratorPages> device_checks_;
  // Wrong current passwords per session, and its one check at a time.
  SignInFailures wrong_current_passwords_{kMaxFailingAddresses};
  SignInPlaces current_password_checks_{1};
  log::RefusalReports refusals_{log::kMaxReportedAddresses, log::kRefusalReportEvery};
  // Last: its threads end first, while the tables their jobs may reach still stand.
  std::unique_ptr<BoundedPool> passwords_;
};

}  // namespace dorvane::auth
