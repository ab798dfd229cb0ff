#pragma once
// The frame every directory page shares. A page request loads the server record, starts the
// page context with `server`, connects, reads, and renders; a change request takes the acting
// administrator, loads the server record, computes one outcome (checks, connection, lookups,
// writes), writes one audit row and redirects to its list page.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "db/records.hpp"
#include "handlers/page.hpp"
#include "ldap/connection.hpp"
#include "ldap/types.hpp"
#include "util/result.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

// The server of that id, or none (no row, an unreadable row or a database error alike).
asio::awaitable<std::optional<Server>> load_server(const AppState& state, int64_t id);

// Opens the request's directory connection to the server (bind password revealed here, and
// only here).
asio::awaitable<Result<ldap::DirectoryConnection>> connect_server(const AppState& state, const Server& server);

// The outcome of one directory write: success on result code 0; a refusal by the directory
// gets the operation's prefix (e.g. "Failed to delete user: ") before the result's text; a
// failure inside the LDAP client keeps the client's text alone.
Status write_outcome(const ldap::Outcome<ldap::LdapResult>& result, std::string_view prefix);

// Page request: the loaded server and the context that starts with it.
struct PageFrame {
  Server server;
  Json context;
};

// Loads the server and starts the context; none when there is no such server (answer 303 "/").
asio::awaitable<std::optional<PageFrame>> begin_page(const AppState& state, int64_t id);

// Inserts the list key (the rows, or an empty list and `error` on failure) and renders.
web::Response finish_page(const AppState& state, PageFrame& page, std::string_view template_name,
                          std::string_view list_key, Result<Json> rows);

// Change request: the acting administrator and the loaded server.
struct ChangeFrame {
  std::string actor;
  Server server;
};

// Takes the actor and loads the server; none when there is no such server (answer 303 "/",
// no audit row).
asio::awaitable<std::optional<ChangeFrame>> begin_change(const AppState& state, const web::RequestContext& ctx);

// The directory work of a change: connects to the server, runs `op` on the connection with the
// arguments, and drops the connection; the outcome is the connection's failure text or op's.
template <class... Params, class... Args>
asio::awaitable<Status> with_directory(const AppState& state, const Server& server,
                                       asio::awaitable<Status> (*op)(ldap::DirectoryConnection&, Params...),
                                       Args&&... args) {
  auto conn = co_await connect_server(state, server);
  if (!conn) co_return std::move(conn).take_error();
  co_return co_await op(*conn, std::forward<Args>(args)...);
}

// The read of a page request: connects, runs the list reader, drops the connection, and gives
// the rows as the page's list value, or the failure text.
template <class Row, class... Params, class... Args>
asio::awaitable<Result<Json>> read_list(const AppState& state, const Server& server,
                                        asio::awaitable<Result<std::vector<Row>>> (*list)(ldap::DirectoryConnection&,
                                                                                          Params...),
                                        Args&&... args) {
  auto conn = co_await connect_server(state, server);
  if (!conn) co_return std::move(conn).take_error();
  auto rows = co_await list(*conn, std::forward<Args>(args)...);
  if (!rows) co_return std::move(rows).take_error();
  Json out = Json::array();
  for (const auto& r : *rows) out.push_back(r.to_json());
  co_return out;
}

// Writes the audit row for the outcome and answers 303 to `list_path`.
asio::awaitable<web::Response> finish_change(const AppState& state, const ChangeFrame& change, std::string_view action,
                                             std::string target, Status outcome, std::string list_path);

}  // namespace dorvane::pages
