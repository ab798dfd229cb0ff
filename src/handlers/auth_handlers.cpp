#include "handlers/auth_handlers.hpp"

#include "auth/device_cookie.hpp"
#include "auth/password.hpp"
#include "auth/session.hpp"
#include "auth/sign_in_desk.hpp"
#include "db/admins.hpp"
#include "db/sessions.hpp"
#include "handlers/page.hpp"
#include "log/logger.hpp"
#include "runtime/request_cancel.hpp"
#include "secrets/crypto.hpp"
#include "template_engine/page_render.hpp"
#include "util/clock.hpp"
#include "util/wait_text.hpp"

namespace dorvane::pages {

using web::FieldKind;
using web::Response;

const web::FormSpec LoginForm{{{"username", FieldKind::Text}, {"password", FieldKind::Text}}};

namespace {

constexpr std::string_view kLogTarget = auth::kSignInLogTarget;
constexpr const char* kInvalidLogin = "Invalid username or password";
// The log-in page is public: the reason stays in the log, the visitor gets a short text.
constexpr const char* kSignInUnavailable = "Sign-in failed because of a server error. Please try again.";
constexpr const char* kSignInBusy = "Sign-in is busy. Try again in a moment.";
constexpr const char* kShareTaken = "Too many sign-ins at once from this address. Try again in a moment.";
constexpr std::string_view kWaitAfterFailures = "Too many failed sign-ins from this address.";
constexpr std::string_view kWaitAfterDeviceFailures = "Too many failed sign-ins from this browser.";
constexpr std::string_view kTooManyFailedFromDevice = "too many failed sign-ins from this browser";

using Admission = auth::SignInDesk::Admission;
using Refusal = auth::SignInDesk::Refusal;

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

// One stable line per failed sign-in, so that a log watcher can block repeat offenders. The
// address comes first and the name is quoted and escaped, so that whatever a client types as
// its name, the first address on the line is its own.
Response failed_sign_in(const AppState& state, const Admission& admission, const std::string& username,
                        const web::Request& request) {
  state.sign_in_desk->failed(admission);
  log::warn(kLogTarget, "Failed sign-in from {} for user '{}'", request.from(),
            log::escape_quoted(username, kLoggedNameChars));
  return login_error(state, kInvalidLogin);
}

// 503 with the page's text and Retry-After: 1: the refusal is about this moment, not the client.
Response busy(const AppState& state, std::string_view text) {
  Response res = login_error(state, std::string(text));
  res.status = 503;
  res.with_header("Retry-After", "1");
  return res;
}

// A sign-in refused before its password was checked. The client may retry at once, so the
// log counts these. Waiting after failures is 429 with the wait in whole seconds, rounded up,
// in the page and in Retry-After.
Response refused(const AppState& state, const Admission& admission, const std::string& who) {
  auth::SignInDesk& desk = *state.sign_in_desk;
  switch (admission.refused) {
    case Refusal::MustWait: {
      const bool device = admission.device.has_value();
      desk.log_refusal(who, device ? kTooManyFailedFromDevice : auth::kTooManyFailedSignIns);
      auto seconds = std::chrono::ceil<std::chrono::seconds>(admission.wait).count();
      Response res = login_error(state, wait_text(device ? kWaitAfterDeviceFailures : kWaitAfterFailures, seconds));
      res.status = 429;
      res.with_header("Retry-After", std::to_string(seconds));
      return res;
    }
    case Refusal::ShareTaken:
      desk.log_refusal(who, auth::kTooManySignInsFromAddress);
      return busy(state, kShareTaken);
    case Refusal::DeviceBusy:
      desk.log_refusal(who, auth::kTooManyChecksFromDevice);
      return busy(state, kSignInBusy);
    case Refusal::Gone:
    case Refusal::None:
      break;
  }
  return Response::empty(503);
}

// The account's stored hash, or none for a name without an account; the error when it could
// not be read.
using StoredHash = Result<std::optional<std::string>>;

// The request's device cookie, read once, when it names this account (its seal still to check).
std::optional<auth::DeviceClaim> device_claim(const web::Request& request, const std::string& username) {
  auto value = auth::request_cookie(request, auth::kDeviceCookieName);
  if (!value) return std::nullopt;
  auto claim = auth::read_device_cookie(*value);
  if (!claim || claim->name != username) return std::nullopt;
  return claim;
}

// The nonce of the claim when it is valid for this name and the account's current hash.
std::optional<std::string> valid_device(const AppState& state, std::optional<auth::DeviceClaim> claim,
                                        const std::string& username, const StoredHash& stored) {
  if (!claim || !state.device_cookies || !stored || !stored->has_value()) return std::nullopt;
  if (!state.device_cookies->valid(*claim, username, **stored)) return std::nullopt;
  return std::move(claim->nonce);
}

// The password check on behalf of the request's client, dropped unhashed once it has gone.
asio::awaitable<auth::PasswordCheck> check_for(auth::SignInDesk& desk, const Admission& admission,
                                               const web::Request& request, std::string password,
                                               std::string hash) {
  // While it lives, the connection watches for its client's end and tells the check.
  RequestWait wait(request.cancel.get());
  if (wait.gone()) {
    secrets::wipe(password);
    co_return auth::PasswordCheck::Gone;
  }
  auto slot = wait.slot();
  co_return co_await desk.check(admission, std::move(password), std::move(hash), slot);
}

// A session for the account, only once its row is written, and the row only while the account
// still holds the hash just checked (it may have been removed or given a new password
// meanwhile); a new device cookie with it, under that hash.
asio::awaitable<Response> open_session(const AppState& state, const Admission& admission, const std::string& username,
                                       const web::Request& request, std::string hash) {
  auto token = auth::new_session_token();
  if (!token) {
    log::error(kLogTarget, "Log-in could not make a session token: {}", token.error());
    co_return login_error(state, kSignInUnavailable);
  }
  std::string device_hash = hash;
  auto saved = co_await db::insert_session_while_hash_holds(*state.pool, auth::session_key(*token), unix_now(),
                                                            username, std::move(hash));
  if (!saved) {
    log::error(kLogTarget, "Log-in could not store the session: {}", saved.error());
    co_return login_error(state, kSignInUnavailable);
  }
  if (!*saved) co_return failed_sign_in(state, admission, username, request);
  state.sign_in_desk->succeeded(admission);
  Response res = Response::redirect("/");
  res.with_header("Set-Cookie", auth::session_cookie(*token, request.https));
  if (state.device_cookies) {
    if (auto value = state.device_cookies->issue(username, device_hash))
      res.with_header("Set-Cookie", auth::device_cookie(*value, request.https));
    else
      log::error(kLogTarget, "Log-in could not make a device cookie: {}", value.error());
  }
  co_return res;
}

}  // namespace

std::string render_sign_in_page(const tmpl::TemplateSet& templates) {
  return render_page_body(templates, "login.html", Json::object());
}

asio::awaitable<Response> login_page(const AppState& state, web::RequestContext&) {
  auto users = co_await db::has_users(*state.pool);
  // A failed count shows the form: log-in itself checks every account it is given.
  if (users && !*users) co_return Response::redirect("/setup");
  if (state.sign_in_page) co_return Response::html(*state.sign_in_page);
  co_return render_page(state, "login.html", Json::object());
}

asio::awaitable<Response> login_submit(const AppState& state, web::RequestContext& ctx) {
  const std::string& username = ctx.form.text("username");
  const std::string& password = ctx.form.text("password");
  auth::SignInDesk& desk = *state.sign_in_desk;

  // A browser that signed in before as this name brings its device cookie; its seal is checked
  // against the account's current hash.
  std::optional<StoredHash> stored;
  auto claim = device_claim(ctx.request, username);
  if (claim) stored.emplace(co_await db::login_password_hash(*state.pool, username));
  std::optional<std::string> device = claim ? valid_device(state, std::move(claim), username, *stored) : std::nullopt;

  // The place it is given is held to the end of the sign-in, whichever way it ends.
  Admission admission = co_await desk.admit(client_of(ctx.request), std::move(device), ctx.request.cancel.get());
  if (admission.refused != Refusal::None) co_return refused(state, admission, ctx.request.from());

  if (!stored) stored.emplace(co_await db::login_password_hash(*state.pool, username));
  if (!*stored) {
    log::error(kLogTarget, "Log-in could not read the account: {}", stored->error());
    co_return login_error(state, kSignInUnavailable);
  }
  // A name without an account is checked against a hash nobody's password matches, so that
  // the answer takes as long as for a name with one.
  bool has_account = (*stored)->has_value();
  std::string hash = has_account ? std::move(***stored) : std::string(auth::kDummyHash);
  auto match = co_await check_for(desk, admission, ctx.request, password, hash);
  if (match == auth::PasswordCheck::Gone) co_return Response::empty(503);
  if (match == auth::PasswordCheck::QueueFull) {
    desk.log_refusal(ctx.request.from(), auth::kPasswordQueueFull);
    co_return busy(state, kSignInBusy);
  }
  desk.checked(admission);
  if (!has_account || match != auth::PasswordCheck::Match)
    co_return failed_sign_in(state, admission, username, ctx.request);
  co_return co_await open_session(state, admission, username, ctx.request, std::move(hash));
}

asio::awaitable<Response> logout(const AppState& state, web::RequestContext& ctx) {
  if (ctx.request.session) {
    // A failed delete still clears the cookie; the browser is signed out either way.
    auto deleted = co_await db::delete_session(*state.pool, ctx.request.session->key);
    if (!deleted) log::error(kLogTarget, "Log-out could not delete the session: {}", deleted.error());
  }
  Response res = Response::redirect("/login");
  res.with_header("Set-Cookie", std::string(auth::kClearSessionCookie));
  co_return res;
}

}  // namespace dorvane::pages
