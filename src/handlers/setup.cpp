#include "handlers/setup.hpp"

#include "auth/admin_name.hpp"
#include "auth/password.hpp"
#include "auth/sign_in_desk.hpp"
#include "db/admins.hpp"
#include "handlers/page.hpp"
#include "log/logger.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

using web::FieldKind;
using web::Response;

const web::FormSpec AccountForm{{{"username", FieldKind::Text},
                                 {"password", FieldKind::Text},
                                 {"confirm_password", FieldKind::Text}}};

// Every account that can be made can sign in: the longest name and passwords, each byte
// percent-encoded (three bytes), fit in the body of a public form with room to spare.
static_assert(3 * (auth::kMaxAdminNameLen + 2 * auth::kMaxPasswordLen) + 64 < web::kPublicFormBodyLimit);

namespace {

constexpr const char* kLogTarget = "Dorvane::auth";

Response setup_error(const AppState& state, const std::string& error) {
  Json context = Json::object();
  context["error"] = error;
  return render_page(state, "setup.html", context);
}

// Set-up fails closed: without a readable count nobody may claim the first account.
std::string count_failed(const std::string& why) {
  log::error(kLogTarget, "Could not count the administrators: {}", why);
  return "Could not check for existing administrators: " + why;
}

}  // namespace

asio::awaitable<Response> setup_page(const AppState& state, web::RequestContext&) {
  auto users = co_await db::has_users(*state.pool);
  if (!users) co_return setup_error(state, count_failed(users.error()));
  if (*users) co_return Response::redirect("/login");
  co_return render_page(state, "setup.html", Json::object());
}

asio::awaitable<Response> setup_submit(const AppState& state, web::RequestContext& ctx) {
  // The same name rule as adding an administrator on the settings page, trimming included, so
  // the first account can be signed in with, listed and audited like every later one.
  std::string username = auth::admin_name_from(ctx.form.text("username"));
  const std::string& password = ctx.form.text("password");
  const std::string& confirm = ctx.form.text("confirm_password");

  auto users = co_await db::has_users(*state.pool);
  if (!users) co_return setup_error(state, count_failed(users.error()));
  if (*users) co_return Response::redirect("/login");

  // The name first, with the settings page's own texts (which end in a period). Then the
  // password: set-up checks the match before the length, and its messages have no final period.
  if (auto refused = auth::admin_name_refusal(username)) co_return setup_error(state, *refused);
  if (password != confirm) co_return setup_error(state, "Passwords do not match");
  if (password.size() < auth::kMinPasswordLen) co_return setup_error(state, "Password must be at least 8 characters");
  if (password.size() > auth::kMaxPasswordLen) co_return setup_error(state, "Password must be at most 1024 characters");
  if (auth::has_nul(password)) co_return setup_error(state, std::string(auth::kNulPasswordMessage));

  auto hash = co_await state.sign_in_desk->hash_password(password);
  if (!hash) {
    log::error(kLogTarget, "Set-up could not hash the password: {}", hash.error());
    co_return setup_error(state, "Could not hash the password: " + hash.error());
  }
  // The count is taken again inside the insert's transaction: of two set-ups at once only
  // the first inserts, and the other goes to the log-in page like any late comer.
  auto created = co_await db::create_first_admin(*state.pool, std::move(username), std::move(hash.value()));
  if (!created) {
    log::error(kLogTarget, "Set-up could not create the administrator: {}", created.error());
    co_return setup_error(state, "Could not create the account: " + created.error());
  }
  co_return Response::redirect("/login");
}

}  // namespace dorvane::pages
