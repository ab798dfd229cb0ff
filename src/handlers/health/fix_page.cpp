#include "handlers/health/fix_page.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "db/audit.hpp"
#include "handlers/frame.hpp"
#include "remediate/fix.hpp"
#include "remediate/fix_changes.hpp"
#include "runtime/key_turns.hpp"

namespace dorvane::pages {

using web::RequestContext;
using web::Response;

namespace {

constexpr std::string_view kFixTemplate = "health_fix.html";

// How long an apply waits for another apply of the same fix to the same server.
constexpr std::chrono::seconds kFixTurnWait{60};

// The note of the audit row of a change that found its work already done.
constexpr char kAlreadyInPlace[] = "already in place; nothing was sent";

// "t" followed by one or more ASCII digits.
bool is_key_field(std::string_view name) {
  if (name.size() < 2 || name.front() != 't') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The fields the fix form is read for: its kind, its stage and the selected keys.
bool is_fix_field(std::string_view name) { return name == "kind" || name == "stage" || is_key_field(name); }

// The values of the key fields, in the form's order.
std::vector<std::string> selected_keys(const web::Form& form) {
  std::vector<std::string> keys;
  for (const auto& [name, value] : form.all())
    if (is_key_field(name)) keys.push_back(value);
  return keys;
}

}  // namespace

// Only its own fields are kept, yet a body with any field, name or value, that is not UTF-8 is
// refused before the handler runs.
const web::FormSpec FixForm = web::FormSpec::text_list(is_fix_field);

std::string_view fix_audit_action(remediate::FixKind kind) {
  switch (kind) {
    case remediate::FixKind::RemoveDisabledPrivileged: return audit_action::kHealthFixRemoveMember;
    case remediate::FixKind::ClearPasswdNotreqd: return audit_action::kHealthFixClearPasswdNotreqd;
    case remediate::FixKind::DisableStaleComputers: return audit_action::kHealthFixDisableComputer;
    case remediate::FixKind::ZeroMachineQuota: return audit_action::kHealthFixMachineQuota;
  }
  return audit_action::kHealthFixPrefix;  // not reached: every kind is named above
}

Json FixOutcome::to_json() const {
  Json pair = Json::array();
  pair.push_back(description);
  pair.push_back(error ? Json(*error) : Json(nullptr));
  return pair;
}

asio::awaitable<Response> health_fix(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");

  const std::string kind_text = ctx.form.opt_text("kind").value_or("");
  const bool apply = ctx.form.opt_text("stage") == std::optional<std::string>("apply");
  const std::vector<std::string> selected = selected_keys(ctx.form);
  const remediate::KeySet keys(selected.begin(), selected.end());  // in byte order, each once

  Json context = Json::object();
  context["server"] = to_json(change->server);
  context["kind"] = kind_text;
  context["keys"] = keys;

  const auto kind = remediate::parse_fix_kind(kind_text);
  if (!kind) {
    context["error"] = fmt::format("Unknown fix '{}'", kind_text);
    co_return render_page(state, kFixTemplate, context);
  }
  if (keys.empty()) {
    context["error"] = "Nothing was selected.";
    co_return render_page(state, kFixTemplate, context);
  }

  // An apply waits for another apply of the same fix to the same server, then scans what that
  // one left: two administrators applying one fix make each change once.
  std::optional<runtime::KeyTurns::Turn> turn;
  if (apply && state.fix_turns) {
    std::string key = fmt::format("{} {}", change->server.id, kind_text);
    turn = co_await state.fix_turns->take(std::move(key), kFixTurnWait);
    if (!turn) {
      context["error"] = "Another apply of this fix to this server is still under way; try again.";
      co_return render_page(state, kFixTemplate, context);
    }
  }
  auto conn = co_await connect_server(state, change->server);
  if (!conn) {
    context["error"] = conn.error();
    co_return render_page(state, kFixTemplate, context);
  }
  auto changes = co_await remediate::find_changes(conn->handle, conn->base_dn, *kind, keys);
  if (!changes) {
    context["error"] = changes.error();
    co_return render_page(state, kFixTemplate, context);
  }
  context["skipped"] = keys.size() > changes->size() ? keys.size() - changes->size() : 0;

  if (!apply) {
    context["stage"] = "preview";
    Json lines = Json::array();
    for (const auto& fix : *changes) lines.push_back(remediate::fix_description(fix));
    context["preview"] = std::move(lines);
    co_return render_page(state, kFixTemplate, context);
  }

  // One change after the other: its modify, then its audit row, then the next (a failure does
  // not stop the rest).
  Json outcomes = Json::array();
  uint64_t failed = 0;
  for (const auto& fix : *changes) {
    remediate::FixAudit audit = remediate::fix_audit(fix);
    // Each change is sent only once its audit row is held.
    Status outcome = co_await open_change(state, *change, fix_audit_action(audit.kind), audit.target);
    bool in_place = false;
    if (outcome) {
      auto written = co_await remediate::apply_fix(conn->handle, fix);
      if (written)
        in_place = *written == directory::Written::AlreadyInPlace;
      else
        outcome = std::move(written).take_error();
    }
    std::optional<std::string> error;
    if (!outcome) {
      error = outcome.error();
      ++failed;
    }
    // One that found its change made already (another administrator's apply of the same fix)
    // says so in its row, which then reads as no second change.
    if (in_place)
      co_await audit_change_noted(state, *change, fix_audit_action(audit.kind), std::move(audit.target),
                                  kAlreadyInPlace);
    else
      co_await audit_change(state, *change, fix_audit_action(audit.kind), std::move(audit.target), std::move(outcome));
    outcomes.push_back(FixOutcome{remediate::fix_description(fix), std::move(error)}.to_json());
  }
  context["stage"] = "done";
  context["outcomes"] = std::move(outcomes);
  context["failed"] = failed;
  co_return render_page(state, kFixTemplate, context);
}

}  // namespace dorvane::pages
