/*
 * Lists the user accounts of one directory server and carries out the changes to them: create,
 * update, password reset, delete, unlock and enable or disable. Every change takes the same path:
 * begin_change gives the actor and the server, one directory call inside a connection scope gives
 * a Status, and finish_change audits it and redirects to the list. The account comes from the
 * request parameter, except on creation, where it comes from the form. The toggle form and its
 * reading rule are also meant for handlers outside this unit, such as the one for computers.
 */
#include "handlers/ldap_mgmt/user_pages.hpp"

#include "db/audit.hpp"
#include "handlers/ldap_mgmt/frame.hpp"
#include "handlers/ldap_mgmt/user_directory.hpp"

namespace dorvane::pages {

using web::FieldKind;
using web::RequestContext;
using web::Response;

// Handlers look these fields up by string, so a name changed here must be changed in user_create
// too.
const web::FormSpec CreateUserForm{{{"username", FieldKind::Text},
                                    {"first_name", FieldKind::Text},
                                    {"last_name", FieldKind::Text},
                                    {"email", FieldKind::Text},
                                    {"password", FieldKind::Text}}};
// There is no username field: user_update takes the account from the request parameter, so an edit
// cannot redirect itself to another account through the form.
const web::FormSpec UpdateUserForm{{{"first_name", FieldKind::Text},
                                    {"last_name", FieldKind::Text},
                                    {"email", FieldKind::Text},
                                    {"password", FieldKind::Text}}};
// The flag is read only in user_reset_password, which passes it on with the new password.
const web::FormSpec ResetPasswordForm{{{"password", FieldKind::Text}, {"force_change", FieldKind::Flag}}};
// Declared as text and not as a flag, because toggle_enables compares the posted word itself.
const web::FormSpec ToggleForm{{{"enable", FieldKind::Text}}};

// Only the exact text "true" enables. "false", "TRUE", "1" and "on" all give false, which the
// toggle handlers carry out as a disable. It stands outside the unnamed namespace because
// computer_toggle calls it as well.
bool toggle_enables(const web::Form& form) { return form.text("enable") == "true"; }

namespace {

std::string users_path(int64_t id) { return "/servers/" + std::to_string(id) + "/users"; }

Json rows_json(const std::vector<UserRow>& rows) {
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(r.to_json());
  return list;
}

}  // namespace

asio::awaitable<Response> users_page(const AppState& state, RequestContext& ctx) {
  auto page = co_await begin_page(state, ctx.id());
  if (!page) co_return Response::redirect("/");
  // A starting value only: the failed connection, the failed listing and the successful one each
  // overwrite it.
  Result<Json> rows = fail("");
  {
    auto conn = co_await connect_server(state, page->server);
    if (!conn) {
      rows = std::move(conn).take_error();
    } else {
      auto users = co_await ldap_list_users(*conn);
      // A listing error travels in the same Result as a connection error, so finish_page shows
      // either of them above an empty list.
      rows = users ? Result<Json>(rows_json(*users)) : Result<Json>(std::move(users).take_error());
    }
  }  // the directory connection ends here, before the page is rendered
  co_return finish_page(state, *page, "users.html", "users", std::move(rows));
}

asio::awaitable<Response> user_create(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  Status outcome;
  {
    auto conn = co_await connect_server(state, change->server);
    if (!conn) {
      outcome = std::move(conn).take_error();
    } else {
      // Filled by position, so the order must follow the members of NewUser; swapping two texts
      // would still compile.
      NewUser user{ctx.form.text("username"), ctx.form.text("first_name"), ctx.form.text("last_name"),
                   ctx.form.text("email"), ctx.form.text("password")};
      outcome = co_await ldap_create_user(*conn, std::move(user));
    }
  }
  // The audit target is the posted username alone; the other form values, the password among them,
  // are not passed as part of it.
  co_return co_await finish_change(state, *change, audit_action::USER_CREATE, ctx.form.text("username"),
                                   std::move(outcome), users_path(ctx.id()));
}

asio::awaitable<Response> user_update(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& username = ctx.param("username");
  Status outcome;
  {
    auto conn = co_await connect_server(state, change->server);
    if (!conn) {
      outcome = std::move(conn).take_error();
    } else {
      // Also filled by position, with the username left out because it is passed beside the edit
      // as the account to change.
      UserEdit edit{ctx.form.text("first_name"), ctx.form.text("last_name"), ctx.form.text("email"),
                    ctx.form.text("password")};
      outcome = co_await ldap_update_user(*conn, username, std::move(edit));
    }
  }
  co_return co_await finish_change(state, *change, audit_action::USER_UPDATE, username, std::move(outcome),
                                   users_path(ctx.id()));
}

asio::awaitable<Response> user_reset_password(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& username = ctx.param("username");
  const std::string& password = ctx.form.text("password");
  Status outcome;
  // Checked after begin_change, so that a refused reset still has an actor and a server for its
  // audit row, and before connecting, so that no directory connection is opened for it. Only zero
  // length is refused here: a single space goes on to the directory.
  if (password.empty()) {
    outcome = fail("Password cannot be empty");
  } else {
    auto conn = co_await connect_server(state, change->server);
    if (!conn)
      outcome = std::move(conn).take_error();
    else
      outcome = co_await ldap_reset_password(*conn, username, password, ctx.form.flag("force_change"));
  }
  // All three endings meet here: the empty password, the failed connection and the directory's own
  // answer.
  co_return co_await finish_change(state, *change, audit_action::USER_RESET_PASSWORD, username, std::move(outcome),
                                   users_path(ctx.id()));
}

asio::awaitable<Response> user_delete(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& username = ctx.param("username");
  Status outcome;
  {
    // The connection is destroyed at the end of this block, so it is not held open while the audit
    // row is written.
    auto conn = co_await connect_server(state, change->server);
    if (!conn)
      outcome = std::move(conn).take_error();
    else
      outcome = co_await ldap_delete_user(*conn, username);
  }
  co_return co_await finish_change(state, *change, audit_action::USER_DELETE, username, std::move(outcome),
                                   users_path(ctx.id()));
}

asio::awaitable<Response> user_unlock(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& username = ctx.param("username");
  Status outcome;
  {
    // A connection failure is kept as the outcome, so an unlock that never reached the directory
    // is audited as failed.
    auto conn = co_await connect_server(state, change->server);
    if (!conn)
      outcome = std::move(conn).take_error();
    else
      outcome = co_await ldap_unlock_user(*conn, username);
  }
  co_return co_await finish_change(state, *change, audit_action::USER_UNLOCK, username, std::move(outcome),
                                   users_path(ctx.id()));
}

asio::awaitable<Response> user_toggle(const AppState& state, RequestContext& ctx) {
  // Read once and used twice, so the directory call and the audit action cannot disagree about the
  // direction.
  bool enable = toggle_enables(ctx.form);
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const std::string& username = ctx.param("username");
  Status outcome;
  {
    auto conn = co_await connect_server(state, change->server);
    if (!conn)
      outcome = std::move(conn).take_error();
    else
      outcome = co_await ldap_set_user_enabled(*conn, username, enable);
  }
  // A disable that fails is recorded as USER_DISABLE with its failure text; the action names what
  // was asked for.
  co_return co_await finish_change(state, *change, enable ? audit_action::USER_ENABLE : audit_action::USER_DISABLE,
                                   username, std::move(outcome), users_path(ctx.id()));
}

}  // namespace dorvane::pages
