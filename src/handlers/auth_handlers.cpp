#include "handlers/auth_handlers.hpp"

#include "auth/password.hpp"
#include "auth/session.hpp"
#include "util/clock.hpp"
#include "db/admins.hpp"
#include "db/sessions.hpp"
#include "handlers/page.hpp"
#include "log/logger.hpp"

namespace dorvane::pages {

using web::FieldKind;
using web::Response;

const web::FormSpec LoginForm{{{"username", FieldKind::Text}, {"password", FieldKind::Text}}};

namespace {

constexpr const char* kLogTarget = "Dorvane::auth";
constexpr const char* kInvalidLogin = "Invalid username or password";
// The log-in page is public: the reason stays in the log, the visitor gets a short text.
constexpr const char* kSignInUnavailable = "Sign-in failed because of a server error. Please try again.";

Response login_error(const AppState& state, const std::string& error) {
  Json context = Json::object();
  context["error"] = error;
  return render_page(state, "login.html", context);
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

  auto stored = co_await db::login_password_hash(*state.pool, username);
  if (!stored) {
    log::error(kLogTarget, "Log-in could not read the account: {}", stored.error());
    co_return login_error(state, kSignInUnavailable);
  }
  if (!stored->has_value()) co_return login_error(state, kInvalidLogin);
  bool match = co_await auth::verify_password(password, **stored);
  if (!match) co_return login_error(state, kInvalidLogin);

  auto token = auth::new_session_token();
  if (!token) {
    log::error(kLogTarget, "Log-in could not make a session token: {}", token.error());
    co_return login_error(state, kSignInUnavailable);
  }
  // The cookie is only handed out once its row is written.
  auto saved = co_await db::insert_session(*state.pool, auth::session_key(*token), unix_now(), username);
  if (!saved) {
    log::error(kLogTarget, "Log-in could not store the session: {}", saved.error());
    co_return login_error(state, kSignInUnavailable);
  }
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
