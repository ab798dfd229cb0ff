/*
 * Decides whether a password check may start, runs it on the desk's own pool and records the
 * outcome. admit returns an Admission that carries the refusal or the place, queue and turn; the
 * same object then goes to check, checked, and failed or succeeded, which read from it what to
 * update. An attempt with a device is counted by that device alone, one without by its address.
 * Checks of a signed-in session's current password keep separate counts and places.
 */
#include "auth/sign_in_desk.hpp"

#include "auth/session.hpp"

namespace dorvane::auth {

// One check at a time per device, with the others queued; SIZE_MAX leaves the table without a
// practical bound over all devices.
SignInDesk::SignInDesk(Now now, std::size_t password_threads)
    : now_(std::move(now)),
      device_checks_(std::make_shared<AdministratorPages>(1, kDeviceChecksWaiting, SIZE_MAX)),
      passwords_(make_password_pool(password_threads)) {}

SignInDesk::Admission SignInDesk::admit_address(std::string client) {
  Admission a;
  a.client = std::move(client);
  const auto now = now_();
  auto verdict = address_failures_.check(a.client, now);
  if (verdict.wait > Clock::duration::zero()) {
    a.refused = Refusal::MustWait;
    a.wait = verdict.wait;
    return a;
  }
  auto taken = places_.take(a.client);
  if (!taken) {
    a.refused = Refusal::ShareTaken;
    return a;
  }
  // Copies of the Admission share this one place, which lasts until the last of them is gone.
  a.place = std::make_shared<SignInPlaces::Place>(std::move(*taken));
  a.queue = PasswordQueue::Failing;
  if (successes_.known(a.client, now)) {
    // The place was taken above, so a count of 1 means this attempt is alone; a second one at the
    // same moment stays in Failing.
    a.queue = PasswordQueue::KnownAddress;
  } else if (!verdict.recent_failure && places_.held(a.client) == 1) {
    // One at a time per address: an administrator signs in once.
    a.queue = PasswordQueue::NewAddress;
    a.turn = turns_.turn(a.client, now);
  }
  return a;
}

asio::awaitable<SignInDesk::Admission> SignInDesk::admit(std::string client, std::optional<std::string> device,
                                                         RequestCancel* cancel) {
  if (!device) co_return admit_address(std::move(client));
  Admission a;
  a.client = std::move(client);
  a.device = std::move(device);
  // Its checks let through and not yet decided count as failures already.
  AdministratorPages& checks = *device_checks_;
  // Read before this attempt joins the table, so it does not count itself: 1 held and 2 waiting
  // give 3. Without it, a burst would be judged by the failures recorded before any of its checks
  // ended.
  const auto under_way = static_cast<std::uint32_t>(checks.held(*a.device) + checks.waiting(*a.device));
  auto verdict = device_failures_.check(*a.device, now_(), under_way);
  if (verdict.wait > Clock::duration::zero()) {
    a.refused = Refusal::MustWait;
    a.wait = verdict.wait;
    co_return a;
  }
  auto taken = co_await take_place(checks, *a.device, cancel, kDeviceCheckWait);
  // Tested first because a departed client has no place either and would otherwise be reported as
  // DeviceBusy.
  if (taken.gone) {
    a.refused = Refusal::Gone;
  } else if (!taken.place) {
    a.refused = Refusal::DeviceBusy;
  } else {
    a.place = std::move(taken.place);
  }
  co_return a;
}

// The admission is taken by reference, so it must outlive the await.
asio::awaitable<PasswordCheck> SignInDesk::check(const Admission& admission, std::string password,
                                                 std::string stored_hash, asio::cancellation_slot cancel) {
  co_return co_await check_password(*passwords_, std::move(password), std::move(stored_hash), admission.queue,
                                    cancel, admission.turn);
}

void SignInDesk::checked(const Admission& admission) {
  // Only this queue was given a turn in admit_address, so only it has one to end.
  if (admission.queue == PasswordQueue::NewAddress) turns_.done(admission.client);
}

void SignInDesk::failed(const Admission& admission) {
  const auto now = now_();
  if (admission.device) {
    device_failures_.failed(*admission.device, now);
  } else if (address_failures_.failed(admission.client, now) > kFailuresWithoutWait) {
    successes_.failed(admission.client);
  }
}

void SignInDesk::succeeded(const Admission& admission) {
  if (admission.device) {
    device_failures_.succeeded(*admission.device);
    // A sign-in with a device does not make its address known, nor clear that address's failures.
    return;
  }
  address_failures_.succeeded(admission.client);
  successes_.succeeded(admission.client, now_());
}

asio::awaitable<SignInDesk::CurrentPassword> SignInDesk::check_current_password(const std::string& session,
                                                                              std::string password,
                                                                              std::string stored_hash,
                                                                              asio::cancellation_slot cancel) {
  CurrentPassword out;
  auto verdict = wrong_current_passwords_.check(session, now_());
  // The place stays in scope across the await below, so it is still held when the outcome is
  // recorded.
  auto place = current_password_checks_.take(session);
  if (verdict.wait > Clock::duration::zero()) {
    out.wait = verdict.wait;
    co_return out;
  }
  if (!place) co_return out;
  out.checked = co_await check_password(*passwords_, std::move(password), std::move(stored_hash),
                                        PasswordQueue::Failing, cancel);
  // QueueFull and Gone change no count, since no password was compared. The clock is read again
  // because the check may have waited.
  if (out.checked == PasswordCheck::Mismatch) wrong_current_passwords_.failed(session, now_());
  if (out.checked == PasswordCheck::Match) wrong_current_passwords_.succeeded(session);
  co_return out;
}

asio::awaitable<Result<std::string>> SignInDesk::hash_password(std::string password) {
  // The auth:: is needed: inside the class the plain name finds this member and hides the free
  // function.
  co_return co_await auth::hash_password(*passwords_, std::move(password));
}

void SignInDesk::log_refusal(const std::string& who, std::string_view reason) {
  log::log_refusal(refusals_, kSignInLogTarget, "Sign-in", who, reason);
}

}  // namespace dorvane::auth
