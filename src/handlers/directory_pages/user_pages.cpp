/*
 * Lists a server's user accounts and handles creating, editing, deleting, unlocking, enabling and
 * disabling them, as well as password resets. Most changes are a single directory_change call. The
 * password reset has a check of its own, so it uses change_in_directory and finish_change
 * separately. Throughout, the audit target is the username, taken from the path except on
 * creation, where the form supplies it.
 */
#include "handlers/directory_pages/user_pages.hpp"

#include "db/audit.hpp"
#include "directory/users.hpp"
#include "handlers/frame.hpp"

namespace dorvane::pages {

using web::FieldKind;
using web::RequestContext;
using web::Response;

const web::FormSpec CreateUserForm{{{"username", FieldKind::Text},
                                    {"first_name", FieldKind::Text},
                                    {"last_name", FieldKind::Text},
                                    {"email", FieldKind::Text},
                                    {"password", FieldKind::Text}}};
// The shown_ fields carry what the dialog displayed when it was opened, next to the new values.
// shown_display_name has no editable partner in this form.
const web::FormSpec UpdateUserForm{{{"first_name", FieldKind::Text},
                                    {"last_name", FieldKind::Text},
                                    {"email", FieldKind::Text},
                                    {"password", FieldKind::Text},
                                    {"shown_first_name", FieldKind::OptionalText},
                                    {"shown_last_name", FieldKind::OptionalText},
                                    {"shown_email", FieldKind::OptionalText},
                                    {"shown_display_name", FieldKind::OptionalText}}};
const web::FormSpec ResetPasswordForm{{{"password", FieldKind::Text}, {"force_change", FieldKind::Flag}}};

namespace {

std::string users_path(int64_t id) { return "/servers/" + std::to_string(id) + "/users"; }

// The values the edit dialog showed, when it carried any (an older page or a script sends none).
std::optional<directory::ShownUser> shown_user(const web::Form& form) {
  auto first = form.opt_text("shown_first_name"), last = form.opt_text("shown_last_name");
  auto email = form.opt_text("shown_email"), display = form.opt_text("shown_display_name");
  // One field present is enough to build a ShownUser, with the others blank: shown_last_name "X"
  // alone gives {"", "X", "", ""}. Only when all four are absent does the edit carry no shown
  // state.
  if (!first && !last && !email && !display) return std::nullopt;
  return directory::ShownUser{first.value_or(""), last.value_or(""), email.value_or(""), display.value_or("")};
}

}  // namespace

asio::awaitable<Response> users_page(const AppState& state, RequestContext& ctx) {
  auto page = co_await begin_page(state, ctx.id());
  if (!page) co_return Response::redirect("/");
  auto rows = co_await read_list(state, *page, directory::list_users);
  co_return finish_page(state, *page, "users.html", "users", std::move(rows));
}

asio::awaitable<Response> user_create(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  // Filled by position with five strings, so a changed order would compile and put values in the
  // wrong fields. The call below takes the username from the form again, because user is moved in
  // the same argument list.
  directory::NewUser user{ctx.form.text("username"), ctx.form.text("first_name"), ctx.form.text("last_name"),
               ctx.form.text("email"), ctx.form.text("password")};
  co_return co_await directory_change(state, *change, audit_action::kUserCreate, ctx.form.text("username"),
                                      users_path(ctx.id()), directory::create_user, std::move(user));
}

asio::awaitable<Response> user_update(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& username = ctx.param("username");
  // The new values and the shown ones travel together in one object. The password is part of it
  // and is passed on as posted; the audit target is the username alone.
  directory::UserEdit edit{ctx.form.text("first_name"), ctx.form.text("last_name"), ctx.form.text("email"),
                           ctx.form.text("password"), shown_user(ctx.form)};
  co_return co_await directory_change(state, *change, audit_action::kUserUpdate, username, users_path(ctx.id()),
                                      directory::update_user, username, std::move(edit));
}

asio::awaitable<Response> user_reset_password(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& username = ctx.param("username");
  const std::string& password = ctx.form.text("password");
  // A default Status means success, so the directory is asked unless the check below replaces it
  // with a failure.
  Status outcome;
  if (password.empty()) outcome = fail("Password cannot be empty");  // the directory is not asked
  if (outcome)
    outcome = co_await change_in_directory(state, *change, audit_action::kUserResetPassword, username,
                                           directory::reset_password, username, password,
                                           ctx.form.flag("force_change"));
  // Reached after a refused empty password too, so that attempt is audited like a failure from the
  // directory.
  co_return co_await finish_change(state, *change, audit_action::kUserResetPassword, username, std::move(outcome),
                                   users_path(ctx.id()));
}

asio::awaitable<Response> user_delete(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& username = ctx.param("username");
  co_return co_await directory_change(state, *change, audit_action::kUserDelete, username, users_path(ctx.id()),
                                      directory::delete_user, username);
}

asio::awaitable<Response> user_unlock(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  // No form is read here; the path names the account and the action says the rest.
  const std::string& username = ctx.param("username");
  co_return co_await directory_change(state, *change, audit_action::kUserUnlock, username, users_path(ctx.id()),
                                      directory::unlock_user, username);
}

asio::awaitable<Response> user_toggle(const AppState& state, RequestContext& ctx) {
  // Only the exact text "true" enables; another value, such as "1" or "True", disables the
  // account.
  bool enable = toggle_enables(ctx.form);
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& username = ctx.param("username");
  // Enabling and disabling are audited as separate actions, though one directory operation does
  // both. The action and the flag passed to it come from the same bool, so they cannot disagree.
  const std::string_view action = enable ? audit_action::kUserEnable : audit_action::kUserDisable;
  co_return co_await directory_change(state, *change, action, username, users_path(ctx.id()),
                                      directory::set_user_enabled, username, enable);
}

}  // namespace dorvane::pages
