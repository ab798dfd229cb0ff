#include "handlers/auth_handlers.hpp"

#include "auth/device_cookie.hpp"
#include "auth/password.hpp"
#include "auth/session.hpp"
#include "auth/sign_in_failures.hpp"
#include "auth/sign_in_limits.hpp"
#include "auth/sign_in_successes.hpp"
#include "auth/sign_in_turns.hpp"
#include "db/admins.hpp"
#include "db/sessions.hpp"
#include "handlers/page.hpp"
#include "log/logger.hpp"
#include "log/refusal_reports.hpp"
#include "util/clock.hpp"
#include "util/wait_text.hpp"

namespace dorvane::pages {

using web::FieldKind;
using web::Response;

const web::FormSpec LoginForm{{{"username", FieldKind::Text}, {"password", FieldKind::Text}}};

namespace {

constexpr const char* kLogTarget = "Dorvane::auth";
constexpr const char* kInvalidLogin = "Invalid username or password";
// The log-in page is public: the reason stays in the log, the visitor gets a short text.
constexpr const char* kSignInUnavailable = "Sign-in failed because of a server error. Please try again.";
constexpr const char* kSignInBusy = "Sign-in is busy. Try again in a moment.";
constexpr const char* kShareTaken = "Too many sign-ins at once from this address. Try again in a moment.";
constexpr std::string_view kWaitAfterFailures = "Too many failed sign-ins from this address.";
constexpr std::string_view kWaitAfterDeviceFailures = "Too many failed sign-ins from this browser.";
constexpr std::string_view kTooManyFailedFromDevice = "too many failed sign-ins from this browser";

Response login_error(const AppState& state, const std::string& error) {
  Json context = Json::object();
  context["error"] = error;
  return render_page(state, "login.html", context);
}

// The address of the per-address rules: the client behind a trusted proxy, else the peer.
const std::string& client_of(const web::Request& request) {
  return request.client.empty() ? request.peer : request.client;
}

// The longest part of a name that a log line shows.
constexpr std::size_t kLoggedNameChars = 64;

auth::SignInFailures& sign_in_failures() {
  static auth::SignInFailures failures;
  return failures;
}

auth::SignInSuccesses& sign_in_successes() {
  static auth::SignInSuccesses successes;
  return successes;
}

auth::SignInTurns& sign_in_turns() {
  static auth::SignInTurns turns;
  return turns;
}

// What is kept of each browser that brings a valid device cookie, by the cookie's nonce: its
// failures (its typos make that browser alone wait, and never its address), and its check under
// way with those waiting behind it (one at a time: sign_in_limits.hpp).
struct DeviceSignIns {
  auth::SignInFailures failures{auth::kMaxFailingDevices};
  std::shared_ptr<auth::AdministratorPages> checks =
      std::make_shared<auth::AdministratorPages>(1, auth::kDeviceChecksWaiting, SIZE_MAX);
};

DeviceSignIns& devices() {
  static DeviceSignIns devices;
  return devices;
}

auth::SignInFailures& device_failures() { return devices().failures; }

// One stable line per failed sign-in, so that a log watcher can block repeat offenders. The
// address comes first and the name is quoted and escaped, so that whatever a client types as
// its name, the first address on the line is its own.
// A failure of an address that signed in recently forgets that only once it would make the
// address wait: one typo does not send an administrator behind every crowd. A failure of a
// browser with its device cookie counts on that browser alone.
Response failed_sign_in(const AppState& state, const std::string& username, const web::Request& request,
                        const std::string* device = nullptr) {
  auto now = auth::SignInFailures::Clock::now();
  const std::string& client = client_of(request);
  if (device != nullptr) {
    device_failures().failed(*device, now);
  } else if (sign_in_failures().failed(client, now) > auth::kFailuresWithoutWait) {
    sign_in_successes().failed(client);
  }
  log::warn(kLogTarget, "Failed sign-in from {} for user '{}'", request.from(),
            log::escape_quoted(username, kLoggedNameChars));
  return login_error(state, kInvalidLogin);
}

auth::SignInPlaces& sign_in_places() {
  static auth::SignInPlaces places(auth::kSignInsPerAddress);
  return places;
}

log::RefusalReports& refusal_reports() {
  static log::RefusalReports reports(log::kMaxReportedAddresses, log::kRefusalReportEvery);
  return reports;
}

// A sign-in refused before its password was checked: the address is waiting after its failures,
// or the password work is taken (by this address, or by everyone). The client may retry at
// once, so the log counts these.
void log_refusal(const std::string& who, std::string_view reason) {
  log::log_refusal(refusal_reports(), kLogTarget, "Sign-in", who, reason);
}

// The address (or the browser) is still waiting after its failures: 429 with the wait in whole
// seconds, rounded up, in the page and in Retry-After.
Response must_wait(const AppState& state, const std::string& who, auth::SignInFailures::Clock::duration wait,
                   bool device = false) {
  log_refusal(who, device ? kTooManyFailedFromDevice : auth::kTooManyFailedSignIns);
  auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  Response res = login_error(state, wait_text(device ? kWaitAfterDeviceFailures : kWaitAfterFailures, seconds));
  res.status = 429;
  res.with_header("Retry-After", std::to_string(seconds));
  return res;
}

// 503 with the page's text and Retry-After: 1: the refusal is about this moment, not the client.
Response busy(const AppState& state, std::string_view text) {
  Response res = login_error(state, std::string(text));
  res.status = 503;
  res.with_header("Retry-After", "1");
  return res;
}

// The address holds its whole share of the sign-ins under way.
Response share_taken(const AppState& state, const std::string& who) {
  log_refusal(who, auth::kTooManySignInsFromAddress);
  return busy(state, kShareTaken);
}

// The password queue is full: a text that says to come back, not that something broke.
Response queue_full(const AppState& state, const std::string& who) {
  log_refusal(who, auth::kPasswordQueueFull);
  return busy(state, kSignInBusy);
}

// The account's stored hash, or none for a name without an account; the error when it could
// not be read.
using StoredHash = Result<std::optional<std::string>>;

// The nonce of the request's device cookie when the cookie is valid for this name and the
// account's current hash.
std::optional<std::string> valid_device(const AppState& state, const web::Request& request, const std::string& username,
                                        const StoredHash& stored) {
  if (!state.device_cookies || !stored || !stored->has_value()) return std::nullopt;
  auto value = auth::request_cookie(request, auth::kDeviceCookieName);
  if (!value) return std::nullopt;
  auto claim = auth::read_device_cookie(*value);
  if (!claim || !state.device_cookies->valid(*claim, username, **stored)) return std::nullopt;
  return std::move(claim->nonce);
}

// Whether the request brings a device cookie that names this account (its seal still to check).
bool claims_device(const web::Request& request, const std::string& username) {
  auto value = auth::request_cookie(request, auth::kDeviceCookieName);
  if (!value) return false;
  auto claim = auth::read_device_cookie(*value);
  return claim && claim->name == username;
}

}  // namespace

asio::awaitable<Response> login_page(const AppState& state, web::RequestContext&) {
  auto users = co_await db::has_users(*state.pool);
  // A failed count shows the form: log-in itself checks every account it is given.
  if (users && !*users) co_return Response::redirect("/setup");
  co_return render_page(state, "login.html", Json::object());
}

asio::awaitable<Response> login_submit(const AppState& state, web::RequestContext& ctx) {
  const std::string& username = ctx.form.text("username");
  const std::string& password = ctx.form.text("password");
  const std::string& client = client_of(ctx.request);
  // Where the request came from, as the log lines name it ("<client> via <proxy>" behind one).
  const std::string who = ctx.request.from();
  auto now = auth::SignInFailures::Clock::now();

  // A browser that signed in before as this name, with its device cookie, goes first: nothing
  // another client does, and nothing of its address, refuses or delays it. Its own failures
  // make it wait as an address's do.
  std::optional<StoredHash> stored;
  std::optional<std::string> device;
  if (claims_device(ctx.request, username)) {
    stored.emplace(co_await db::login_password_hash(*state.pool, username));
    device = valid_device(state, ctx.request, username, *stored);
  }
  std::optional<auth::SignInPlaces::Place> place;
  std::shared_ptr<void> device_turn;  // held to the end of the sign-in
  auto queue = auth::PasswordQueue::First;
  std::uint64_t turn = 0;
  if (device) {
    // Its checks let through and not yet decided count as failures already.
    auth::AdministratorPages& checks = *devices().checks;
    const auto under_way = static_cast<std::uint32_t>(checks.held(*device) + checks.waiting(*device));
    auto verdict = device_failures().check(*device, now, under_way);
    if (verdict.wait > auth::SignInFailures::Clock::duration::zero())
      co_return must_wait(state, who, verdict.wait, true);
    // One check at a time for the browser; a burst waits behind its first, or is refused.
    auto taken = co_await auth::take_place(checks, *device, ctx.request, auth::kDeviceCheckWait);
    if (taken.gone) co_return Response::empty(503);
    if (!taken.place) {
      log_refusal(who, auth::kTooManyChecksFromDevice);
      co_return busy(state, kSignInBusy);
    }
    device_turn = std::move(taken.place);
  } else {
    // An address waiting after its failures is refused before any work.
    auto verdict = sign_in_failures().check(client, now);
    if (verdict.wait > auth::SignInFailures::Clock::duration::zero()) co_return must_wait(state, who, verdict.wait);

    // The place is held to the end of the sign-in, whichever way it ends.
    auto taken = sign_in_places().take(client);
    if (!taken) co_return share_taken(state, who);
    place.emplace(std::move(*taken));
    // Next come the checks of an address that signed in recently, so that a crowd of new
    // addresses never delays an administrator who has signed in from there before; then those
    // of an address without a recent failure, one at a time per address (an administrator
    // signs in once) and the oldest first, so that a newcomer who retries is served in turn
    // whatever a crowd of fresh addresses does; the checks of addresses that have failed come
    // last.
    queue = auth::PasswordQueue::Fourth;
    if (sign_in_successes().known(client, now)) {
      queue = auth::PasswordQueue::Second;
    } else if (!verdict.recent_failure && sign_in_places().held(client) == 1) {
      queue = auth::PasswordQueue::Third;
      turn = sign_in_turns().turn(client, now);
    }
  }

  if (!stored) stored.emplace(co_await db::login_password_hash(*state.pool, username));
  if (!*stored) {
    log::error(kLogTarget, "Log-in could not read the account: {}", stored->error());
    co_return login_error(state, kSignInUnavailable);
  }
  // A name without an account is checked against a hash nobody's password matches, so that
  // the answer takes as long as for a name with one.
  bool has_account = (*stored)->has_value();
  std::string hash = has_account ? std::move(***stored) : std::string(auth::kDummyHash);
  // The wait for the check holds the connection as queued: the cap may close it to make room,
  // and once it has gone the check is dropped unhashed (nobody would read its answer).
  auto match = co_await auth::check_password(password, hash, queue, ctx.request.link, turn);
  if (match == auth::PasswordCheck::Gone) co_return Response::empty(503);
  if (match == auth::PasswordCheck::QueueFull) co_return queue_full(state, who);
  // Checked: the address's next attempt takes a turn of its own.
  if (queue == auth::PasswordQueue::Third) sign_in_turns().done(client);
  const std::string* failing_device = device ? &*device : nullptr;
  if (!has_account || match != auth::PasswordCheck::Match)
    co_return failed_sign_in(state, username, ctx.request, failing_device);

  auto token = auth::new_session_token();
  if (!token) {
    log::error(kLogTarget, "Log-in could not make a session token: {}", token.error());
    co_return login_error(state, kSignInUnavailable);
  }
  // The cookie is only handed out once its row is written, and the row only while the
  // account still holds the hash just checked (it may have been removed or given a new
  // password meanwhile).
  std::string device_hash = hash;
  auto saved = co_await db::insert_session_while_hash_holds(*state.pool, auth::session_key(*token), unix_now(),
                                                            username, std::move(hash));
  if (!saved) {
    log::error(kLogTarget, "Log-in could not store the session: {}", saved.error());
    co_return login_error(state, kSignInUnavailable);
  }
  if (!*saved) co_return failed_sign_in(state, username, ctx.request, failing_device);
  // A browser with its device cookie proved itself, not its address: the address's failures
  // and standing stay as they were, for whoever else signs in from there.
  if (device) {
    device_failures().succeeded(*device);
  } else {
    sign_in_failures().succeeded(client);
    sign_in_successes().succeeded(client, auth::SignInSuccesses::Clock::now());
  }
  Response res = Response::redirect("/");
  res.with_header("Set-Cookie", auth::session_cookie(*token, ctx.request.https));
  // A new device cookie at each sign-in, under the hash the account has now.
  if (state.device_cookies) {
    if (auto value = state.device_cookies->issue(username, device_hash))
      res.with_header("Set-Cookie", auth::device_cookie(*value, ctx.request.https));
    else
      log::error(kLogTarget, "Log-in could not make a device cookie: {}", value.error());
  }
  co_return res;
}

asio::awaitable<Response> logout(const AppState& state, web::RequestContext& ctx) {
  if (auto token = auth::session_token(ctx.request)) {
    // A failed delete still clears the cookie; the browser is signed out either way.
    auto deleted = co_await db::delete_session(*state.pool, auth::session_key(*token));
    if (!deleted) log::error(kLogTarget, "Log-out could not delete the session: {}", deleted.error());
  }
  Response res = Response::redirect("/login");
  res.with_header("Set-Cookie", std::string(auth::kClearSessionCookie));
  co_return res;
}

}  // namespace dorvane::pages
