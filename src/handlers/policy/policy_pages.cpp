/*
 * Shows the password policy of a directory server and saves an edited one. A save turns the form
 * into a PasswordPolicy, opens the change for audit, connects, validates, writes, and records the
 * outcome. Both handlers end in render_policy_page, which reads the policy again over a new
 * connection, so the page shows what the directory holds and not what was posted. Validation works
 * on the policy alone and reports the first problem it finds.
 */
#include "handlers/policy/policy_pages.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "db/audit.hpp"
#include "directory/dn.hpp"
#include "directory/entry.hpp"
#include "handlers/frame.hpp"
#include "handlers/page.hpp"

namespace dorvane::pages {

using directory::PasswordPolicy;
using web::FieldKind;
using web::RequestContext;
using web::Response;

// The first nine fields are the edited policy. Each has a shown_ partner with the value the page
// displayed, declared as optional text so that a form without them can be told from one that posts
// them.
const web::FormSpec PolicyForm{{{"min_length", FieldKind::Int64},
                                {"complexity", FieldKind::Flag},
                                {"history", FieldKind::Int64},
                                {"max_age_days", FieldKind::Int64},
                                {"min_age_days", FieldKind::Int64},
                                {"lockout_threshold", FieldKind::Int64},
                                {"lockout_minutes", FieldKind::Int64},
                                {"observation_minutes", FieldKind::Int64},
                                {"machine_account_quota", FieldKind::Int64},
                                {"shown_min_length", FieldKind::OptionalText},
                                {"shown_complexity", FieldKind::OptionalText},
                                {"shown_history", FieldKind::OptionalText},
                                {"shown_max_age_days", FieldKind::OptionalText},
                                {"shown_min_age_days", FieldKind::OptionalText},
                                {"shown_lockout_threshold", FieldKind::OptionalText},
                                {"shown_lockout_minutes", FieldKind::OptionalText},
                                {"shown_observation_minutes", FieldKind::OptionalText},
                                {"shown_machine_account_quota", FieldKind::OptionalText}}};

namespace {

constexpr char kPolicyUpdated[] = "Password policy updated.";

// The largest value of the DC's 32-bit signed INTEGER syntax.
constexpr int64_t kMaxMachineAccountQuota = 2147483647;

// One check with its message. The predicate returns true when the policy breaks the rule, and is a
// plain function pointer, so the lambdas in the table cannot capture anything.
struct Rule {
  bool (*broken)(const PasswordPolicy&);
  const char* message;
};

// The order decides which message appears, as the first broken rule wins. A maximum age of 0 skips
// the age comparison, so a minimum of 5 with a maximum of 0 passes, while 5 with 5 is refused.
// With threshold 5 and window 0 the message is the one about lockout being enabled; with threshold
// 0, lockout 30 and window 0 it is the next one. A lockout of 30 accepts a window of 30 but not
// 31, and a lockout of 0 sets no upper limit on the window.
const Rule kRules[] = {
    {[](const PasswordPolicy& p) { return p.min_length < 0 || p.min_length > 255; },
     "Minimum length must be between 0 and 255"},
    {[](const PasswordPolicy& p) { return p.history < 0 || p.history > 1024; },
     "Password history must be between 0 and 1024"},
    {[](const PasswordPolicy& p) { return p.max_age_days < 0 || p.min_age_days < 0; },
     "Password ages cannot be negative"},
    {[](const PasswordPolicy& p) { return p.max_age_days > 0 && p.min_age_days >= p.max_age_days; },
     "Minimum age must be shorter than maximum age"},
    {[](const PasswordPolicy& p) { return p.lockout_threshold < 0 || p.lockout_threshold > 999; },
     "Lockout threshold must be between 0 and 999"},
    {[](const PasswordPolicy& p) { return p.lockout_minutes < 0 || p.observation_minutes < 0; },
     "Lockout times cannot be negative"},
    {[](const PasswordPolicy& p) { return p.lockout_threshold != 0 && p.observation_minutes == 0; },
     "With lockout enabled, the attempt window must be at least 1 minute"},
    {[](const PasswordPolicy& p) { return p.lockout_minutes != 0 && p.observation_minutes == 0; },
     "Set an attempt window no longer than the lockout duration"},
    {[](const PasswordPolicy& p) { return p.lockout_minutes != 0 && p.observation_minutes > p.lockout_minutes; },
     "The observation window must not be longer than the lockout duration"},
    {[](const PasswordPolicy& p) { return p.machine_account_quota < 0; }, "Machine account quota cannot be negative"},
    // The DC keeps the quota as a 32-bit signed INTEGER: a larger count would be stored
    // wrapped (2147483648 as -2147483648, 4294967296 as 0) and still answered as a success.
    {[](const PasswordPolicy& p) { return p.machine_account_quota > kMaxMachineAccountQuota; },
     "Machine account quota must not exceed 2147483647"},
};

// The posted policy: the numbers as posted, complexity from the flag.
PasswordPolicy policy_from_form(const web::Form& form) {
  // Nothing is range-checked here; out-of-range numbers are kept as they are, so that the audit
  // text shows what was asked for and validate_policy can refuse it.
  PasswordPolicy p;
  p.min_length = form.i64("min_length");
  p.complexity = form.flag("complexity");
  p.history = form.i64("history");
  p.max_age_days = form.i64("max_age_days");
  p.min_age_days = form.i64("min_age_days");
  p.lockout_threshold = form.i64("lockout_threshold");
  p.lockout_minutes = form.i64("lockout_minutes");
  p.observation_minutes = form.i64("observation_minutes");
  p.machine_account_quota = form.i64("machine_account_quota");
  return p;
}

// The values the page showed, in the order of the directory's policy attributes; none when the
// form carried none of them (an older page or a script: the save then writes as it always did).
std::optional<directory::ShownPolicy> shown_policy(const web::Form& form) {
  // The position ties each name to a slot of ShownPolicy, so names must not be reordered, and
  // there must be at least as many as the array has slots, since the loop below runs to the size
  // of that array.
  static constexpr const char* kShown[] = {"shown_min_length",       "shown_complexity",        "shown_history",
                                           "shown_max_age_days",     "shown_min_age_days",      "shown_lockout_threshold",
                                           "shown_lockout_minutes",  "shown_observation_minutes",
                                           "shown_machine_account_quota"};
  directory::ShownPolicy shown;
  bool any = false;
  for (size_t i = 0; i < shown.size(); ++i) {
    auto text = form.opt_text(kShown[i]);
    // An absent field leaves its own slot untouched and does not stop the others from being read.
    if (!text) continue;
    // Set before the text is parsed: a field that was posted counts as shown even when its text is
    // not a number.
    any = true;
    shown[i] = directory::parse_i64(*text);
  }
  if (!any) return std::nullopt;
  return shown;
}

}  // namespace

// Checks the table first and the interval sizes second, so the size check only sees ages and times
// that are not negative. It touches no directory and can be called without a connection.
Status validate_policy(const PasswordPolicy& policy) {
  for (const auto& rule : kRules)
    if (rule.broken(policy)) return fail(rule.message);
  // Days and minutes become 100-nanosecond intervals; a count whose interval does not fit in
  // 64 bits must not wrap into some other value.
  const std::pair<const char*, bool> fits[] = {
      {"max_age_days", directory::days_to_ticks(policy.max_age_days).has_value()},
      {"min_age_days", directory::days_to_ticks(policy.min_age_days).has_value()},
      {"lockout_minutes", directory::minutes_to_ticks(policy.lockout_minutes).has_value()},
      {"observation_minutes", directory::minutes_to_ticks(policy.observation_minutes).has_value()},
  };
  // A day is 864,000,000,000 such intervals, so 10675199 days still fit in a signed 64-bit value
  // and 10675200 do not; that maximum age gives "max_age_days is too large".
  for (const auto& [field, ok] : fits)
    if (!ok) return fail(fmt::format("{} is too large", field));
  return {};
}

// Puts the whole policy on one line for the audit row, for example "min_length=12 complexity=true
// history=24 max_age=42d min_age=1d lockout=5/30m window=15m quota=10", where lockout is the
// threshold and then the duration. It does not need a valid policy, as refused ones are audited
// too.
std::string policy_audit_target(const PasswordPolicy& p) {
  return fmt::format("min_length={} complexity={} history={} max_age={}d min_age={}d lockout={}/{}m window={}m quota={}",
                     p.min_length, p.complexity ? "true" : "false", p.history, p.max_age_days, p.min_age_days,
                     p.lockout_threshold, p.lockout_minutes, p.observation_minutes, p.machine_account_quota);
}

namespace {

// The page over a fresh connection: the policy as the directory holds it, with the notice or
// the error given (a failed read shows the given error in place of its own).
asio::awaitable<Response> render_policy_page(const AppState& state, const Server& server,
                                             std::optional<std::string> notice, std::optional<std::string> error) {
  Json context = Json::object();
  context["server"] = to_json(server);
  if (notice) context["notice"] = *notice;
  auto conn = co_await connect_server(state, server);
  if (!conn) {
    // The caller's error says why the save failed, which matters more to the reader than a second
    // failure while reloading. These early returns leave the policy and domain keys out of the
    // context, so the template has to render without them.
    context["error"] = error ? *error : conn.error();
    co_return render_page(state, "policy.html", context);
  }
  auto policy = co_await directory::read_password_policy(*conn);
  if (!policy) {
    context["error"] = error ? *error : policy.error();
    co_return render_page(state, "policy.html", context);
  }
  // A failed save can still be followed by a good read; the page then carries the error together
  // with the stored policy.
  if (error) context["error"] = *error;
  context["policy"] = to_json(*policy);
  // The base DN comes from the open connection, so the domain can only be shown once connecting
  // has worked.
  context["domain"] = directory::dn_to_domain(conn->base_dn);
  co_return render_page(state, "policy.html", context);
}

// The save: connect, check the rules (after connecting, so that an unreachable server reports
// that even for a policy that breaks one), then read the stored values and write.
asio::awaitable<Status> save_policy(const AppState& state, const Server& server, const PasswordPolicy& policy,
                                    const std::optional<directory::ShownPolicy>& shown) {
  auto conn = co_await connect_server(state, server);
  if (!conn) co_return std::move(conn).take_error();
  if (auto valid = validate_policy(policy); !valid) co_return valid;
  // The shown values are handed to the writer only when the form carried at least one; otherwise
  // the overload without them is used.
  if (shown) co_return co_await directory::write_password_policy(*conn, policy, *shown);
  co_return co_await directory::write_password_policy(*conn, policy);
}

}  // namespace

asio::awaitable<Response> policy_page(const AppState& state, RequestContext& ctx) {
  auto page = co_await begin_page(state, ctx.id());
  if (!page) co_return Response::redirect("/");
  co_return co_await render_policy_page(state, page->server, std::nullopt, std::nullopt);
}

// Runs one save from form to page. Unlike the group and user changes it answers with the page
// itself instead of a redirect, so the notice or error can be shown directly.
asio::awaitable<Response> policy_update(const AppState& state, RequestContext& ctx) {
  auto change = co_await begin_change(state, ctx);
  if (!change) co_return Response::redirect("/");
  const PasswordPolicy policy = policy_from_form(ctx.form);
  // Comes before any directory work. When it fails, its failure becomes the outcome, save_policy
  // is skipped, and the policy is left unwritten.
  Status outcome = co_await open_change(state, *change, audit_action::kPolicyUpdate, policy_audit_target(policy));
  const std::optional<directory::ShownPolicy> shown = shown_policy(ctx.form);
  if (outcome) outcome = co_await save_policy(state, change->server, policy, shown);
  // The result and its text are taken out here because outcome is moved into audit_change below
  // and must not be read after that.
  const bool saved = outcome.ok();
  std::string error = saved ? std::string() : outcome.error();
  // Uses the same action and target text as open_change, and runs for failures too, including a
  // policy refused by validation.
  co_await audit_change(state, *change, audit_action::kPolicyUpdate, policy_audit_target(policy), std::move(outcome));
  std::optional<std::string> notice;
  std::optional<std::string> shown_error;
  // Exactly one of the two is set, so the page never gets a success notice together with an error
  // from the save.
  if (saved)
    notice = kPolicyUpdated;
  else
    shown_error = std::move(error);
  // The save's connection ended with save_policy, so this opens another one and reads the policy
  // after the write.
  co_return co_await render_policy_page(state, change->server, std::move(notice), std::move(shown_error));
}

}  // namespace dorvane::pages
