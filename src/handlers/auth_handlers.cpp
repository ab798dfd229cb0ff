#include "handlers/auth_handlers.hpp"

#include "auth/password.hpp"
#include "auth/session.hpp"
#include "auth/sign_in_failures.hpp"
#include "auth/sign_in_limits.hpp"
#include "auth/sign_in_successes.hpp"
#include "db/admins.hpp"
#include "db/sessions.hpp"
#include "handlers/page.hpp"
#include "log/logger.hpp"
#include "log/refusal_reports.hpp"
#include "util/clock.hpp"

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
constexpr const char* kWaitAfterFailures = "Too many failed sign-ins from this address. Try again in {} seconds.";

Response login_error(const AppState& state, const std::string& error) {
  Json context = Json::object();
  context["error"] = error;
  return render_page(state, "login.html", context);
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

// One stable line per failed sign-in, so that a log watcher can block repeat offenders. The
// address comes first and the name is quoted and escaped, so that whatever a client types as
// its name, the first address on the line is its own.
Response failed_sign_in(const AppState& state, const std::string& username, const std::string& peer) {
  sign_in_failures().failed(peer, auth::SignInFailures::Clock::now());
  sign_in_successes().failed(peer);
  log::warn(kLogTarget, "Failed sign-in from {} for user '{}'", peer, log::escape_quoted(username, kLoggedNameChars));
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
void log_refusal(const std::string& peer, std::string_view reason) {
  log::log_refusal(refusal_reports(), kLogTarget, "Sign-in", peer, reason);
}

// The address is still waiting after its failures: 429 with the wait in whole seconds, rounded
// up, in the page and in Retry-After.
Response must_wait(const AppState& state, const std::string& peer, auth::SignInFailures::Clock::duration wait) {
  log_refusal(peer, auth::kTooManyFailedSignIns);
  auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  Response res = login_error(state, fmt::format(kWaitAfterFailures, seconds));
  res.status = 429;
  res.with_header("Retry-After", std::to_string(seconds));
  return res;
}

// The address holds its whole share of the sign-ins under way.
Response share_taken(const AppState& state, const std::string& peer) {
  log_refusal(peer, auth::kTooManySignInsFromAddress);
  return login_error(state, kSignInUnavailable);
}

// The password queue is full: 503, and a text that says to come back, not that something broke.
Response queue_full(const AppState& state, const std::string& peer) {
  log_refusal(peer, auth::kPasswordQueueFull);
  Response res = login_error(state, kSignInBusy);
  res.status = 503;
  return res;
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
  const std::string& peer = ctx.request.peer;

  // An address waiting after its failures is refused before any work.
  auto now = auth::SignInFailures::Clock::now();
  auto verdict = sign_in_failures().check(peer, now);
  if (verdict.wait > auth::SignInFailures::Clock::duration::zero()) co_return must_wait(state, peer, verdict.wait);

  // The place is held to the end of the sign-in, whichever way it ends.
  auto place = sign_in_places().take(peer);
  if (!place) co_return share_taken(state, peer);
  // The checks of an address that signed in recently go first, so that a crowd of new
  // addresses never delays an administrator who has signed in from there before. Next come
  // those of an address without a recent failure, one at a time per address (an administrator
  // signs in once), so that the first attempts of such a crowd take that queue only briefly;
  // the checks of addresses that have failed come last.
  auto queue = auth::PasswordQueue::Third;
  if (sign_in_successes().known(peer, now)) {
    queue = auth::PasswordQueue::First;
  } else if (!verdict.recent_failure && sign_in_places().held(peer) == 1) {
    queue = auth::PasswordQueue::Second;
  }

  auto stored = co_await db::login_password_hash(*state.pool, username);
  if (!stored) {
    log::error(kLogTarget, "Log-in could not read the account: {}", stored.error());
    co_return login_error(state, kSignInUnavailable);
  }
  // A name without an account is checked against a hash nobody's password matches, so that
  // the answer takes as long as for a name with one.
  bool has_account = stored->has_value();
  std::string hash = has_account ? std::move(**stored) : std::string(auth::kDummyHash);
  // The wait for the check holds the connection as queued: the cap may close it to make room,
  // and once it has gone the check is dropped unhashed (nobody would read its answer).
  auto match = co_await auth::check_password(password, hash, queue, ctx.request.link);
  if (match == auth::PasswordCheck::Gone) co_return Response::empty(503);
  if (match == auth::PasswordCheck::QueueFull) co_return queue_full(state, peer);
  if (!has_account || match != auth::PasswordCheck::Match) co_return failed_sign_in(state, username, peer);

  auto token = auth::new_session_token();
  if (!token) {
    log::error(kLogTarget, "Log-in could not make a session token: {}", token.error());
    co_return login_error(state, kSignInUnavailable);
  }
  // The cookie is only handed out once its row is written, and the row only while the
  // account still holds the hash just checked (it may have been removed or given a new
  // password meanwhile).
  auto saved = co_await db::insert_session_while_hash_holds(*state.pool, auth::session_key(*token), unix_now(),
                                                            username, std::move(hash));
  if (!saved) {
    log::error(kLogTarget, "Log-in could not store the session: {}", saved.error());
    co_return login_error(state, kSignInUnavailable);
  }
  if (!*saved) co_return failed_sign_in(state, username, peer);
  sign_in_failures().succeeded(peer);
  sign_in_successes().succeeded(peer, auth::SignInSuccesses::Clock::now());
  Response res = Response::redirect("/");
  res.with_header("Set-Cookie", auth::session_cookie(*token));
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
