#pragma once
// The state handed to every handler: built once at start-up, shared read-only by all requests.
#include <memory>
#include <string>

#include "db/pool.hpp"
#include "secrets/secret_box.hpp"

namespace dorvane {

namespace tmpl {
class TemplateSet;
}
namespace auth {
class DeviceCookies;
class SignInDesk;
class AdministratorPages;
}  // namespace auth
namespace log {
class RefusalReports;
}
namespace ldap {
class AnswerBudget;
}
namespace runtime {
class KeyTurns;
}

struct AppState {
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<const tmpl::TemplateSet> templates;
  // Seals and opens the bind passwords of `servers` (key from DORVANE_SECRET_KEY or dorvane.key).
  std::shared_ptr<const secrets::SecretBox> secret_box;
  // Seals and checks the `device` cookies, under a key derived from the same secret key.
  std::shared_ptr<const auth::DeviceCookies> device_cookies;

  // --- Who signs in and how many pages each administrator has under way (src/auth) ---------
  // The sign-in policy's tables, its refusal reports and the password pool
  // (auth/sign_in_desk.hpp).
  std::shared_ptr<auth::SignInDesk> sign_in_desk;
  // The directory pages under way per administrator, sized from the server's own connection
  // cap (auth/session_pages.hpp).
  std::shared_ptr<auth::AdministratorPages> administrator_pages;
  // The counted log lines of pages refused at those places (auth/session.hpp).
  std::shared_ptr<log::RefusalReports> page_refusals;

  // The decoded directory answers under way, built once in main from the LDAP limits: the
  // bound in all, each server's share of it and the claims of a full bound. It hands the LDAP
  // limits (time-outs, answer bounds) to every directory connection. (The server's own bounds,
  // the connection cap and the budget of the request bodies, are held by web::ServerState.)
  std::shared_ptr<ldap::AnswerBudget> answers;

  // --- Changes that must not run beside themselves --------------------------------------
  // The turns of the health fixes' applies, one at a time per server and fix kind, so that of
  // two administrators applying one fix the second scans what the first has done.
  std::shared_ptr<runtime::KeyTurns> fix_turns;

  // --- Pages made once ----------------------------------------------------------------
  // The sign-in page without an error, the same bytes for every browser signed out: rendered
  // once at start-up (pages::render_sign_in_page). None: rendered for each request.
  std::shared_ptr<const std::string> sign_in_page;
};

}  // namespace dorvane
