/*
 * Holds the steps that directory pages and change requests share. A page goes from begin_page
 * through a read to finish_page, which renders the lists or an error. A change goes from
 * begin_change to open_change, which writes an audit row before the directory is touched, and ends
 * in finish_change, which completes the audit and answers. ChangeFrame carries the state between
 * these steps: open_row is the row awaiting its outcome, and unaudited is the refusal text when no
 * row could be written.
 */
#include "handlers/frame.hpp"

#include "auth/session.hpp"
#include "db/audit.hpp"
#include "db/servers.hpp"
#include "log/logger.hpp"

#include <fmt/format.h>

namespace dorvane::pages {

// Declared as text, not as a flag, because toggle_enables compares the posted word itself.
const web::FormSpec ToggleForm{{{"enable", web::FieldKind::Text}}};

namespace {

constexpr std::string_view kLogTarget = "Dorvane::pages";

// The server for a page or a change; a record that cannot be read (a database error, an
// unreadable row) answers like a missing one (303 to "/"), and the reason goes to the log.
asio::awaitable<std::optional<Server>> server_or_log(const AppState& state, int64_t id) {
  auto server = co_await db::find_server(*state.pool, id);
  if (!server) {
    log::warn(kLogTarget, "Could not load server {}: {}", id, server.error());
    co_return std::nullopt;
  }
  co_return std::move(server.value());
}

}  // namespace

asio::awaitable<Result<directory::DirectoryConnection>> connect_server(const AppState& state, const Server& server) {
  // The stored password is sealed at rest; the plain one lives only in this copy, for the bind.
  Server bind_as = server;
  // The password is revealed inside the copy, so the caller's server keeps the sealed one. If that
  // fails, no connection is tried.
  if (auto opened = db::reveal_bind_password(*state.secret_box, bind_as); !opened) co_return std::move(opened).take_error();
  // The answers of one registered server share one part of the bound on answers under way,
  // whichever page or administrator asked for them.
  const ldap::ConnectTarget target{std::move(bind_as.ldap_url), bind_as.skip_tls, std::move(bind_as.bind_dn),
                                   std::move(bind_as.bind_password), ldap::AnswerBudget::ServerId{server.id},
                                   state.answers};
  // target is a local of this coroutine, so it stays alive while the connection is being made.
  co_return co_await directory::connect_with_base(target);
}

asio::awaitable<std::optional<PageFrame>> begin_page(const AppState& state, int64_t id) {
  auto server = co_await server_or_log(state, id);
  if (!server) co_return std::nullopt;
  PageFrame page{std::move(*server), Json::object()};
  // Read from page.server, since the local server was moved from on the line above.
  page.context["server"] = to_json(page.server);
  co_return page;
}

web::Response finish_page(const AppState& state, PageFrame& page, std::string_view template_name,
                          std::string_view list_key, Result<Json> rows) {
  // Wraps the rows in an object under their key, so that "users" with two rows becomes {"users":
  // [row, row]}; an error passes through unchanged. The braces around list_key select the overload
  // below; without them this function would call itself without end.
  return finish_page(state, page, template_name, {list_key},
                     rows ? Result<Json>(Json{{std::string(list_key), std::move(rows.value())}})
                          : Result<Json>(std::move(rows).take_error()));
}

web::Response finish_page(const AppState& state, PageFrame& page, std::string_view template_name,
                          std::initializer_list<std::string_view> list_keys, Result<Json> lists) {
  // On both paths each requested key is set, so the template finds an array whether the read
  // worked, left a key out or failed.
  if (lists) {
    for (auto key : list_keys) {
      auto it = lists->find(key);
      page.context[std::string(key)] = it != lists->end() ? std::move(*it) : Json::array();
    }
  } else {
    for (auto key : list_keys) page.context[std::string(key)] = Json::array();
    page.context["error"] = lists.error();
  }
  // The context and the answers are moved out, so the page frame is spent after this call.
  return render_page(state, template_name, std::move(page.context), std::move(page.answers));
}

asio::awaitable<std::optional<ChangeFrame>> begin_change(const AppState& state, const web::RequestContext& ctx) {
  std::string actor = auth::current_user(ctx.request);
  auto server = co_await server_or_log(state, ctx.id());
  // Without a server there is no frame, so the handler has nothing to audit against and just
  // redirects.
  if (!server) co_return std::nullopt;
  co_return ChangeFrame{std::move(actor), std::move(*server)};
}

std::string_view change_failure_prefix(std::string_view action) {
  namespace a = audit_action;
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {a::kUserCreate, "Failed to create user: "},
      {a::kUserUpdate, "Failed to update user: "},
      {a::kUserResetPassword, "Failed to reset password (requires LDAPS): "},
      {a::kUserDelete, "Failed to delete user: "},
      {a::kUserEnable, "Failed to change account state: "},
      {a::kUserDisable, "Failed to change account state: "},
      {a::kUserUnlock, "Failed to unlock account: "},
      {a::kGroupCreate, "Failed to create group: "},
      {a::kGroupUpdate, "Failed to update group: "},
      {a::kGroupDelete, "Failed to delete group: "},
      {a::kGroupAddMember, "Failed to add member: "},
      {a::kGroupRemoveMember, "Failed to remove member: "},
      {a::kComputerDelete, "Failed to delete computer: "},
      {a::kComputerEnable, "Failed to change computer state: "},
      {a::kComputerDisable, "Failed to change computer state: "},
      {a::kOuCreate, "Failed to create OU: "},
      {a::kOuRename, "Failed to rename OU: "},
      {a::kOuDelete, "Failed to delete OU (must be empty): "},
      {a::kOuMoveObject, "Failed to move object: "},
      {a::kDnsZoneCreate, "Failed to create zone: "},
      {a::kDnsZoneDelete, "Failed to delete zone: "},
      {a::kDnsAddRecord, "Failed to add record: "},
      {a::kDnsDeleteRecord, "Failed to delete record: "},
      {a::kGpoCreate, "Failed to create GPO: "},
      {a::kGpoUpdate, "Failed to update GPO: "},
      {a::kGpoDelete, "Failed to delete GPO: "},
      {a::kGpoLink, "Failed to link GPO: "},
      {a::kGpoUnlink, "Failed to unlink GPO: "},
      {a::kPolicyUpdate, "Failed to update the password policy: "},
  };
  // The first match wins. An action not in the table gives an empty prefix, so a message built
  // with it simply starts without one. The returned view points at a string literal and stays
  // valid.
  for (const auto& [name, prefix] : kPrefixes)
    if (name == action) return prefix;
  return {};
}

// Must run before the directory is changed, and the caller must stop when it fails, because the
// failure text says that nothing was changed.
asio::awaitable<Status> open_change(const AppState& state, ChangeFrame& change, std::string_view action,
                                    std::string target) {
  // Clears what an earlier change on the same frame may have left, so its row or refusal is not
  // taken for this one's.
  change.open_row.reset();
  change.unaudited.reset();
  db::AuditRecord record{change.actor, std::string(action), std::move(target), change.server.id};
  auto row = co_await db::open_audit_row(*state.pool, std::move(record));
  if (row) {
    // Kept for audit_change, which completes this row instead of writing a second one.
    change.open_row = *row;
    co_return Status{};
  }
  log::error("Dorvane::audit", "Refused {}: its audit row cannot be written: {}", action, row.error());
  std::string text = fmt::format("{}the audit log cannot be written: {}; nothing was changed",
                                 change_failure_prefix(action), row.error());
  // Copied here before the move below; its presence is what makes finish_change answer with a
  // refusal page.
  change.unaudited = text;
  co_return fail(std::move(text));
}

asio::awaitable<void> audit_change(const AppState& state, ChangeFrame& change, std::string_view action,
                                   std::string target, Status outcome) {
  // Taking the id also clears it, so an opened row is completed once. The target is not needed in
  // this branch, as open_change stored it with the row. A change that never opened a row, such as
  // one refused by a handler's own check, gets a whole record below.
  if (auto id = std::exchange(change.open_row, std::nullopt)) {
    co_await db::complete_audit_row(*state.pool, *id, action, std::move(outcome));
    co_return;
  }
  co_await db::log_audit(*state.pool, change.actor, std::string(action), std::move(target), change.server.id,
                         std::move(outcome));
}

asio::awaitable<void> audit_change_noted(const AppState& state, ChangeFrame& change, std::string_view action,
                                         std::string target, std::string note) {
  // This variant is for changes that succeeded, so the outcome is fixed as success and the note
  // goes with the completed row.
  const Status done;
  if (auto id = std::exchange(change.open_row, std::nullopt)) {
    co_await db::complete_audit_row(*state.pool, *id, action, done, std::move(note));
    co_return;
  }
  co_await audit_change(state, change, action, std::move(target), done);
}

asio::awaitable<web::Response> finish_change(const AppState& state, ChangeFrame& change, std::string_view action,
                                             std::string target, Status outcome, std::string list_path) {
  const bool unaudited = change.unaudited.has_value();
  // The error text is copied out before outcome is moved into the audit call.
  std::string text = outcome ? std::string() : outcome.error();
  co_await audit_change(state, change, action, std::move(target), std::move(outcome));
  // An ordinary failure redirects to the list just like a success, with its reason in the audit
  // outcome. Only a change refused for lack of an audit row gets the page below, with its error
  // text and the way back.
  if (!unaudited) co_return web::Response::redirect(std::move(list_path));
  Json context = {{"error", std::move(text)}, {"back", std::move(list_path)}};
  web::Response refused = render_page(state, "refusal.html", std::move(context));
  // 503 marks the service as unavailable for changes while the audit log cannot be written.
  refused.status = 503;
  co_return refused;
}

bool toggle_enables(const web::Form& form) { return form.text("enable") == "true"; }

// Joins two names into one audit target, with a UTF-8 sign between them. The order of the
// arguments is the order in the text.
std::string link_target(std::string_view a, std::string_view b) {
  std::string out(a);
  out += " \xE2\x86\x92 ";
  out += b;
  return out;
}

// Same form as link_target but with a different sign, so adding and removing the same pair give
// different targets.
std::string unlink_target(std::string_view a, std::string_view b) {
  std::string out(a);
  out += " \xE2\x9C\x95 ";
  out += b;
  return out;
}

}  // namespace dorvane::pages
