// The route table: every path the system serves, its handler, and what the router reads for
// it (path parameters by name, the query record, the form record). Public routes need no
// session; every other route sits behind the session guard.
#include "routes.hpp"

#include "auth/session.hpp"
#include "handlers/auth_handlers.hpp"
#include "handlers/frame.hpp"
#include "handlers/health/fix_page.hpp"
#include "handlers/health/health_page.hpp"
#include "handlers/directory_pages/computer_pages.hpp"
#include "handlers/directory_pages/dns_record_pages.hpp"
#include "handlers/directory_pages/dns_zone_pages.hpp"
#include "handlers/directory_pages/gpo_link_pages.hpp"
#include "handlers/directory_pages/gpo_pages.hpp"
#include "handlers/directory_pages/group_pages.hpp"
#include "handlers/directory_pages/member_pages.hpp"
#include "handlers/directory_pages/ou_pages.hpp"
#include "handlers/directory_pages/user_pages.hpp"
#include "handlers/policy/policy_pages.hpp"
#include "handlers/refusal_page.hpp"
#include "handlers/servers.hpp"
#include "handlers/settings.hpp"
#include "handlers/setup.hpp"

namespace dorvane {

namespace {

using web::Access;
using web::Method;
using web::RouteOptions;

// A handler as the pages write it: the shared state and the request context.
using PageFn = asio::awaitable<web::Response> (*)(const AppState&, web::RequestContext&);

struct Table {
  web::Router& router;
  const AppState& state;

  void add(Access access, Method method, std::string_view path, PageFn fn, RouteOptions options = {}) {
    // The state lives in the router's handler for the whole run, so the page may keep a
    // reference to it.
    router.add(access, method, path,
               [state = state, fn](web::RequestContext& ctx) { return fn(state, ctx); }, std::move(options));
  }
  void get(std::string_view path, PageFn fn, RouteOptions options = {}) {
    add(Access::Protected, Method::Get, path, fn, std::move(options));
  }
  void post(std::string_view path, PageFn fn, RouteOptions options = {}) {
    add(Access::Protected, Method::Post, path, fn, std::move(options));
  }
  // A page or a change that talks to a directory server: the guard counts it among its
  // administrator's pages under way (auth/session_pages.hpp).
  void directory_get(std::string_view path, PageFn fn, RouteOptions options = {}) {
    options.directory = true;
    get(path, fn, std::move(options));
  }
  void directory_post(std::string_view path, PageFn fn, RouteOptions options = {}) {
    options.directory = true;
    post(path, fn, std::move(options));
  }
};

RouteOptions form(const web::FormSpec& spec) { return RouteOptions{spec, std::nullopt}; }

}  // namespace

std::shared_ptr<const web::Router> build_router(const AppState& state) {
  auto router = std::make_shared<web::Router>();
  Table t{*router, state};

  // --- Set-up, log-in and log-out -------------------------------------------------------
  // One guard in front of every protected route, the 405 answers of their paths included.
  // Pages under way in all take at most half of the connection cap (state.administrator_pages).
  router->set_guard(auth::session_guard(state));
  // The refusals a browser can meet (too many pages or bodies under way) come as pages.
  router->set_refusal_page(pages::refusal_page(state));
  t.add(Access::Public, Method::Get, "/setup", pages::setup_page);
  t.add(Access::Public, Method::Post, "/setup", pages::setup_submit, form(pages::AccountForm));
  t.add(Access::Public, Method::Get, "/login", pages::login_page);
  t.add(Access::Public, Method::Post, "/login", pages::login_submit, form(pages::LoginForm));
  t.post("/logout", pages::logout);

  // --- Dashboard, servers, audit, settings ---------------------------------------------
  t.get("/", pages::dashboard);
  t.get("/audit", pages::audit_page);
  t.get("/settings", pages::settings_page, RouteOptions{std::nullopt, pages::SettingsQuery});
  t.post("/settings/password", pages::change_password, form(pages::PasswordForm));
  t.post("/settings/admins/new", pages::add_admin, form(pages::AccountForm));
  t.post("/settings/admins/:username/delete", pages::delete_admin);
  t.post("/servers/new", pages::create_server, form(pages::ServerForm));
  t.get("/servers/:id", pages::server_page);
  t.post("/servers/:id/edit", pages::update_server, form(pages::ServerForm));
  t.post("/servers/:id/delete", pages::delete_server);

  // --- Users ---------------------------------------------------------------------------
  t.directory_get("/servers/:id/users", pages::users_page);
  t.directory_post("/servers/:id/users/new", pages::user_create, form(pages::CreateUserForm));
  t.directory_post("/servers/:id/users/:username/edit", pages::user_update, form(pages::UpdateUserForm));
  t.directory_post("/servers/:id/users/:username/delete", pages::user_delete);
  t.directory_post("/servers/:id/users/:username/toggle", pages::user_toggle, form(pages::ToggleForm));
  t.directory_post("/servers/:id/users/:username/reset-password", pages::user_reset_password,
                   form(pages::ResetPasswordForm));
  t.directory_post("/servers/:id/users/:username/unlock", pages::user_unlock);

  // --- Groups and members --------------------------------------------------------------
  t.directory_get("/servers/:id/groups", pages::groups_page);
  t.directory_post("/servers/:id/groups/new", pages::group_create, form(pages::CreateGroupForm));
  t.directory_post("/servers/:id/groups/:name/edit", pages::group_update, form(pages::UpdateGroupForm));
  t.directory_post("/servers/:id/groups/:name/delete", pages::group_delete);
  t.directory_get("/servers/:id/groups/:name/members", pages::group_members_page);
  t.directory_post("/servers/:id/groups/:name/members/add", pages::group_add_member, form(pages::AddMemberForm));
  t.directory_post("/servers/:id/groups/:name/members/:username/remove", pages::group_remove_member);

  // --- Computers -----------------------------------------------------------------------
  t.directory_get("/servers/:id/computers", pages::computers_page);
  t.directory_post("/servers/:id/computers/:name/delete", pages::computer_delete);
  t.directory_post("/servers/:id/computers/:name/toggle", pages::computer_toggle, form(pages::ToggleForm));

  // --- Organizational units ------------------------------------------------------------
  t.directory_get("/servers/:id/ous", pages::ous_page);
  t.directory_post("/servers/:id/ous/new", pages::ou_create, form(pages::CreateOuForm));
  t.directory_post("/servers/:id/ous/rename", pages::ou_rename, form(pages::RenameOuForm));
  t.directory_post("/servers/:id/ous/delete", pages::ou_delete, form(pages::DeleteOuForm));
  t.directory_post("/servers/:id/ous/move", pages::ou_move_object, form(pages::MoveObjectForm));

  // --- DNS zones and records -----------------------------------------------------------
  t.directory_get("/servers/:id/dns", pages::dns_page);
  t.directory_get("/servers/:id/dns/:zone", pages::dns_zone_page);
  t.directory_post("/servers/:id/dns/:zone/add", pages::dns_add_record, form(pages::AddRecordForm));
  t.directory_post("/servers/:id/dns/:zone/delete", pages::dns_delete_record, form(pages::DeleteRecordForm));
  t.directory_post("/servers/:id/dns-zones/new", pages::dns_zone_create, form(pages::CreateZoneForm));
  t.directory_post("/servers/:id/dns-zones/:zone/delete", pages::dns_zone_delete);

  // --- Group policy objects and their links --------------------------------------------
  t.directory_get("/servers/:id/gpo", pages::gpo_page);
  t.directory_post("/servers/:id/gpo/new", pages::gpo_create, form(pages::CreateGpoForm));
  t.directory_post("/servers/:id/gpo/:guid/edit", pages::gpo_update, form(pages::UpdateGpoForm));
  t.directory_post("/servers/:id/gpo/:guid/delete", pages::gpo_delete);
  t.directory_get("/servers/:id/gpo/:guid/links", pages::gpo_links_page);
  t.directory_post("/servers/:id/gpo/:guid/links/add", pages::gpo_link, form(pages::GpoLinkForm));
  t.directory_post("/servers/:id/gpo/:guid/links/remove", pages::gpo_unlink, form(pages::GpoLinkForm));

  // --- Health report ---------------------------------------------------------------------
  t.directory_get("/servers/:id/health", pages::health_page);

  // --- Health fixes: preview and apply ---------------------------------------------------
  t.directory_post("/servers/:id/health/fix", pages::health_fix, form(pages::FixForm));

  // --- Password and lockout policy -----------------------------------------------------
  t.directory_get("/servers/:id/policy", pages::policy_page);
  t.directory_post("/servers/:id/policy", pages::policy_update, form(pages::PolicyForm));

  return router;
}

}  // namespace dorvane
