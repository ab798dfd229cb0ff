#include "handlers/settings.hpp"

#include <optional>
#include <string>

#include "auth/admin_name.hpp"
#include "auth/password.hpp"
#include "auth/session.hpp"
#include "auth/sign_in_desk.hpp"
#include "db/admins.hpp"
#include "db/audit.hpp"
#include "handlers/page.hpp"
#include "log/logger.hpp"
#include "runtime/request_cancel.hpp"
#include "util/wait_text.hpp"

namespace dorvane::pages {

using web::FieldKind;
using web::Response;

const web::FormSpec PasswordForm{{{"current_password", FieldKind::Text},
                                  {"new_password", FieldKind::Text},
                                  {"confirm_password", FieldKind::Text}}};
const web::FormSpec SettingsQuery{{{"done", FieldKind::OptionalText}}};

namespace {

constexpr const char* kLogTarget = "Dorvane::auth";

// The checks that read the accounts count a failed query as no row, and log it.
bool found_or_logged(const Result<bool>& found, std::string_view what) {
  if (found) return *found;
  log::error(kLogTarget, "Could not check {}: {}", what, found.error());
  return false;
}

std::string name_taken_text(const std::string& name) {
  return "An administrator named '" + name + "' already exists.";
}

std::optional<std::string> notice_for(const std::optional<std::string>& done) {
  if (!done) return std::nullopt;
  if (*done == "created") return std::string("Administrator added.");
  if (*done == "deleted") return std::string("Administrator removed and signed out.");
  if (*done == "password") return std::string("Password changed. Your other sessions have been signed out.");
  return std::nullopt;
}

constexpr std::string_view kWaitAfterWrongPasswords = "Too many wrong current passwords.";

const std::string kMinLenText = std::to_string(auth::kMinPasswordLen);
const std::string kMaxLenText = std::to_string(auth::kMaxPasswordLen);

// The checks of the add-administrator form, in their order; the first failure is the outcome.
// Gives the message, or none when the account may be created (the name checks and the
// password checks that need no database).
std::optional<std::string> check_new_admin(const std::string& name, const std::string& password,
                                           const std::string& confirm) {
  if (auto refused = auth::admin_name_refusal(name)) return refused;
  if (password.size() < auth::kMinPasswordLen) return "Password must be at least " + kMinLenText + " characters.";
  if (password.size() > auth::kMaxPasswordLen) return "Password must be at most " + kMaxLenText + " characters.";
  if (password != confirm) return std::string("Passwords do not match.");
  if (auth::has_nul(password)) return std::string(auth::kNulPasswordMessage);
  return std::nullopt;
}

// The current password's check on behalf of the request's client, dropped unhashed once it
// has gone.
asio::awaitable<auth::SignInDesk::CurrentPassword> check_current_password(auth::SignInDesk& desk,
                                                                        const std::string& session,
                                                                        const web::Request& request,
                                                                        std::string password, std::string hash) {
  // While it lives, the connection watches for its client's end and tells the check.
  RequestWait wait(request.cancel.get());
  if (wait.gone()) co_return auth::SignInDesk::CurrentPassword{{}, auth::PasswordCheck::Gone};
  auto slot = wait.slot();
  co_return co_await desk.check_current_password(session, std::move(password), std::move(hash), slot);
}

// settings.html with `actor`, `admins`, `min_password_len`, and `error` / `done` when given.
asio::awaitable<Response> render_settings(const AppState& state, std::string actor, std::optional<std::string> error,
                                          std::optional<std::string> notice) {
  auto names = co_await db::list_admin_names(*state.pool);
  Json admins = Json::array();
  // A failed read shows an empty list; the forms still work.
  if (names)
    for (auto& n : *names) admins.push_back(std::move(n));
  else
    log::error(kLogTarget, "Could not list the administrators: {}", names.error());
  Json context = Json::object();
  context["actor"] = std::move(actor);
  context["admins"] = std::move(admins);
  context["min_password_len"] = auth::kMinPasswordLen;
  if (error) context["error"] = std::move(*error);
  if (notice) context["done"] = std::move(*notice);
  co_return render_page(state, "settings.html", context);
}

// A change that was refused or failed: its audit row, then the settings page again with the
// reason.
asio::awaitable<Response> refuse_change(const AppState& state, std::string actor, std::string action,
                                        std::string target, Status outcome) {
  std::optional<std::string> error(outcome.error());
  co_await db::log_audit(*state.pool, actor, std::move(action), std::move(target), std::nullopt, std::move(outcome));
  std::optional<std::string> no_notice;
  co_return co_await render_settings(state, std::move(actor), std::move(error), std::move(no_notice));
}

}  // namespace

asio::awaitable<Response> settings_page(const AppState& state, web::RequestContext& ctx) {
  std::string actor = auth::current_user(ctx.request);
  std::optional<std::string> notice = notice_for(ctx.query.opt_text("done"));
  std::optional<std::string> no_error;
  co_return co_await render_settings(state, std::move(actor), std::move(no_error), std::move(notice));
}

asio::awaitable<Response> add_admin(const AppState& state, web::RequestContext& ctx) {
  std::string actor = auth::current_user(ctx.request);
  std::string name = auth::admin_name_from(ctx.form.text("username"));
  const std::string& password = ctx.form.text("password");

  Status outcome;
  if (auto refused = check_new_admin(name, password, ctx.form.text("confirm_password"))) {
    outcome = fail(std::move(*refused));
  } else if (auto taken = co_await db::admin_name_taken(*state.pool, name);
             found_or_logged(taken, "whether the administrator name is taken")) {
    outcome = fail(name_taken_text(name));
  } else {
    auto hash = co_await state.sign_in_desk->hash_password(password);
    if (!hash) {
      outcome = fail("Could not hash the password: " + hash.error());
    } else {
      // Checked again inside the insert's transaction: of two adds of one name at once (in
      // any letter case), the second finds the first.
      auto added = co_await db::add_admin(*state.pool, name, std::move(hash.value()), actor);
      if (!added)
        outcome = std::move(added).take_error();
      else if (!*added)
        outcome = fail(name_taken_text(name));
    }
  }

  // A success row is committed with the account; a failure gets its row here.
  if (!outcome)
    co_return co_await refuse_change(state, std::move(actor), audit_action::kSettingsAdminCreate, std::move(name),
                                     std::move(outcome));
  co_return Response::redirect("/settings?done=created");
}

asio::awaitable<Response> delete_admin(const AppState& state, web::RequestContext& ctx) {
  std::string actor = auth::current_user(ctx.request);
  const std::string& name = ctx.param("username");

  Status outcome;
  if (name == actor) {
    outcome = fail("You cannot delete the account you are signed in as.");
  } else if (auto exists = co_await db::admin_exists(*state.pool, name);
             !found_or_logged(exists, "whether the administrator exists")) {
    outcome = fail("No administrator named '" + name + "'.");
  } else {
    // The removal, the end of that administrator's sessions and the success row stand or
    // fall together.
    auto removed = co_await db::delete_admin_and_sessions(*state.pool, name, actor);
    if (!removed)
      outcome = std::move(removed).take_error();
    else if (!*removed)
      outcome = fail("At least one administrator must remain.");
  }

  // A failure gets its row here, after the attempt, so the row records what really happened.
  if (!outcome)
    co_return co_await refuse_change(state, std::move(actor), audit_action::kSettingsAdminDelete, name,
                                     std::move(outcome));
  co_return Response::redirect("/settings?done=deleted");
}

asio::awaitable<Response> change_password(const AppState& state, web::RequestContext& ctx) {
  std::string actor = auth::current_user(ctx.request);
  const std::string& current = ctx.form.text("current_password");
  const std::string& fresh = ctx.form.text("new_password");
  const std::string& confirm = ctx.form.text("confirm_password");

  auto stored = co_await db::admin_password_hash(*state.pool, actor);
  if (!stored) {
    // No account row carries the actor's name: nothing to change, and nothing is audited.
    std::optional<std::string> error("Your session predates account tracking. Sign out and back in, then try again.");
    std::optional<std::string> no_notice;
    co_return co_await render_settings(state, std::move(actor), std::move(error), std::move(no_notice));
  }

  // The current password is checked in the Failing queue of the password work, one check per
  // session at a time; a session that keeps giving wrong ones waits as an address does.
  const std::string session = auth::request_session_key(ctx.request);
  auto checked = co_await check_current_password(*state.sign_in_desk, session, ctx.request, current, *stored);
  if (checked.checked == auth::PasswordCheck::Gone) co_return Response::empty(503);

  Status outcome;
  if (checked.wait > auth::SignInDesk::Clock::duration::zero()) {
    outcome = fail(wait_text(kWaitAfterWrongPasswords, std::chrono::ceil<std::chrono::seconds>(checked.wait).count()));
  } else if (checked.checked == auth::PasswordCheck::QueueFull) {
    outcome = fail("Could not check the current password: " + std::string(auth::kPasswordQueueFull));
  } else if (checked.checked != auth::PasswordCheck::Match) {
    outcome = fail("Current password is incorrect.");
  } else if (fresh.size() < auth::kMinPasswordLen) {
    outcome = fail("New password must be at least " + kMinLenText + " characters.");
  } else if (fresh.size() > auth::kMaxPasswordLen) {
    outcome = fail("New password must be at most " + kMaxLenText + " characters.");
  } else if (fresh != confirm) {
    outcome = fail("New passwords do not match.");
  } else if (fresh == current) {
    outcome = fail("New password must be different from the current one.");
  } else if (auth::has_nul(fresh)) {
    outcome = fail(std::string(auth::kNulPasswordMessage));
  } else {
    auto hash = co_await state.sign_in_desk->hash_password(fresh);
    if (!hash) {
      outcome = fail("Could not hash the new password: " + hash.error());
    } else {
      // The request passed the guard, so it carries a token: that session stays, the
      // administrator's others end, in the same transaction as the new hash.
      outcome = co_await db::change_admin_password(*state.pool, actor, std::move(hash.value()), session);
    }
  }

  // A new password is committed with its success row; a failure gets its row here.
  if (!outcome)
    co_return co_await refuse_change(state, actor, audit_action::kSettingsPasswordChange, actor, std::move(outcome));
  co_return Response::redirect("/settings?done=password");
}

}  // namespace dorvane::pages
