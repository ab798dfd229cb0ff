#pragma once
// The dashboard, the server page, the server create/edit/delete forms, and the audit page.
#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "web/form.hpp"
#include "web/http.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

// name, ldap_url, bind_dn, bind_password: required text (may be empty); skip_tls: a flag.
extern const web::FormSpec ServerForm;

// GET /: the registered servers with the forms to add, edit and delete them.
asio::awaitable<web::Response> dashboard(const AppState& state, web::RequestContext& ctx);
// GET /servers/:id: the links to that server's directory pages, or 303 to /.
asio::awaitable<web::Response> server_page(const AppState& state, web::RequestContext& ctx);
// POST /servers/new, /servers/:id/edit (ServerForm), /servers/:id/delete: each writes one
// audit row and answers 303 to /, whatever the outcome.
asio::awaitable<web::Response> create_server(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> update_server(const AppState& state, web::RequestContext& ctx);
asio::awaitable<web::Response> delete_server(const AppState& state, web::RequestContext& ctx);
// GET /audit: the newest 500 audit rows.
asio::awaitable<web::Response> audit_page(const AppState& state, web::RequestContext& ctx);

}  // namespace dorvane::pages
