#pragma once
// The fix page: POST /servers/:id/health/fix previews or applies one automatic fix of the
// health report. Both stages scan the directory afresh and act only on the current targets whose
// key was posted; applying sends one modify and writes one audit row per change.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "handlers/page.hpp"
#include "remediate/fix.hpp"
#include "web/form.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

// The fields `kind`, `stage` and the target keys `t0`, `t1`, ...; any other name is skipped.
extern const web::FormSpec FixForm;

// The audit action of an applied change of the kind: one of the store's health.fix actions.
std::string_view fix_audit_action(remediate::FixKind kind);

// One change attempted: its description line and its error (none on success). In the page
// context, a list of the two: [description, error or null].
struct FixOutcome {
  std::string description;
  std::optional<std::string> error;

  Json to_json() const;
};

asio::awaitable<web::Response> health_fix(const AppState& state, web::RequestContext& ctx);

}  // namespace dorvane::pages
