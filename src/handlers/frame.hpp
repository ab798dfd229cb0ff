#pragma once
// The frame every page of a registered server shares. A page request loads the server record,
// starts the page context with `server`, connects, reads, and renders; a change request takes
// the acting administrator, loads the server record, computes one outcome (checks, connection,
// lookups, writes), writes one audit row and redirects to its list page (or answers with a
// page).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "db/records.hpp"
#include "directory/connection.hpp"
#include "handlers/page.hpp"
#include "handlers/row_json.hpp"
#include "ldap/answer_budget.hpp"
#include "util/result.hpp"
#include "web/form.hpp"
#include "web/router.hpp"

namespace dorvane::pages {

namespace asio = boost::asio;

// Opens the request's directory connection to the server (bind password revealed here, and
// only here).
asio::awaitable<Result<directory::DirectoryConnection>> connect_server(const AppState& state, const Server& server);

// Page request: the loaded server, the context that starts with it, and the share of the
// process's bound on directory answers that the answers read for the page hold (read_list
// takes it from the connection): it is held until the page has been sent, as the rows made
// from those answers are.
struct PageFrame {
  Server server;
  Json context;
  ldap::AnswerBudget::Charge answers;
};

// Loads the server and starts the context; none when there is no such server or it cannot be
// read (answer 303 "/"; a read failure is logged).
asio::awaitable<std::optional<PageFrame>> begin_page(const AppState& state, int64_t id);

// Inserts the list key (the rows, or an empty list and `error` on failure) and renders.
web::Response finish_page(const AppState& state, PageFrame& page, std::string_view template_name,
                          std::string_view list_key, Result<Json> rows);

// The same for a page of several lists: on success `lists` is an object holding each key, and
// the keys go into the context in the order given; on failure each key gets an empty list and
// `error` the text.
web::Response finish_page(const AppState& state, PageFrame& page, std::string_view template_name,
                          std::initializer_list<std::string_view> list_keys, Result<Json> lists);

// Change request: the acting administrator and the loaded server; while a change is under way,
// the id of its audit row (open_change), and the refusal when that row could not be written.
struct ChangeFrame {
  std::string actor;
  Server server;
  std::optional<int64_t> open_row;
  std::optional<std::string> unaudited;
};

// Takes the actor and loads the server; none when there is no such server or it cannot be read
// (answer 303 "/", no audit row; a read failure is logged).
asio::awaitable<std::optional<ChangeFrame>> begin_change(const AppState& state, const web::RequestContext& ctx);

// The directory work of a change: connects to the server, runs `op` on the connection with the
// arguments, and drops the connection; the outcome (a Status or a Result) is the connection's
// failure text or op's.
template <class R, class... Params, class... Args>
asio::awaitable<R> with_directory(const AppState& state, const Server& server,
                                  asio::awaitable<R> (*op)(directory::DirectoryConnection&, Params...), Args&&... args) {
  auto conn = co_await connect_server(state, server);
  if (!conn) co_return std::move(conn).take_error();
  co_return co_await op(*conn, std::forward<Args>(args)...);
}

// The rows as a page's list value: each row's JSON (row_json), in order, the rows' texts moved
// where the row type can give them up.
template <class Row>
Json rows_json(std::vector<Row>&& rows) {
  Json out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(rows.size());
  for (auto& r : rows) items.push_back(to_json(std::move(r)));
  return out;
}

// The read of a page request: connects, runs the list reader, drops the connection, and gives
// the rows as the page's list value, or the failure text. `answers` takes over the share of
// the answer bound that the reader's answers hold; without it (the overload for a bare server)
// the share is given back with the connection.
template <class Row, class... Params, class... Args>
asio::awaitable<Result<Json>> read_list(const AppState& state, const Server& server, ldap::AnswerBudget::Charge& answers,
                                        asio::awaitable<Result<std::vector<Row>>> (*list)(
                                            directory::DirectoryConnection&, Params...),
                                        Args&&... args) {
  auto conn = co_await connect_server(state, server);
  if (!conn) co_return std::move(conn).take_error();
  auto rows = co_await list(*conn, std::forward<Args>(args)...);
  answers.merge(conn->handle.take_answer_charge());
  if (!rows) co_return std::move(rows).take_error();
  co_return rows_json(std::move(*rows));
}

template <class Row, class... Params, class... Args>
asio::awaitable<Result<Json>> read_list(const AppState& state, const Server& server,
                                        asio::awaitable<Result<std::vector<Row>>> (*list)(
                                            directory::DirectoryConnection&, Params...),
                                        Args&&... args) {
  ldap::AnswerBudget::Charge answers;
  co_return co_await read_list(state, server, answers, list, std::forward<Args>(args)...);
}

// The same for a page frame, which holds the share until the page has been sent.
template <class Row, class... Params, class... Args>
asio::awaitable<Result<Json>> read_list(const AppState& state, PageFrame& page,
                                        asio::awaitable<Result<std::vector<Row>>> (*list)(
                                            directory::DirectoryConnection&, Params...),
                                        Args&&... args) {
  co_return co_await read_list(state, page.server, page.answers, list, std::forward<Args>(args)...);
}

// The prefix of the failure texts of a change with this action ("Failed to create user: "; none
// for the fixes of the health report, whose page lists each change's text under its line).
std::string_view change_failure_prefix(std::string_view action);

// Writes the change's audit row as under way, before anything of it is sent to the directory:
// a change the log cannot hold is not made. When the row cannot be written the change fails
// with "{prefix}the audit log cannot be written: {reason}; nothing was changed", and must send
// nothing (callers go on only on success).
asio::awaitable<Status> open_change(const AppState& state, ChangeFrame& change, std::string_view action,
                                    std::string target);

// Writes the change's one audit row (actor, action, target, the server's id, the outcome): the
// row open_change wrote is completed with the outcome; without one, a row is written whole.
// For changes that answer with a page; finish_change is this and a redirect.
asio::awaitable<void> audit_change(const AppState& state, ChangeFrame& change, std::string_view action,
                                   std::string target, Status outcome);

// The same for a change opened with open_change that succeeded with a note for its row (one
// that found its work already done says so).
asio::awaitable<void> audit_change_noted(const AppState& state, ChangeFrame& change, std::string_view action,
                                         std::string target, std::string note);

// Writes the audit row for the outcome and answers 303 to `list_path`. A change refused since
// its row could not be written answers 503 with its text instead (the log, which is where such
// a page's failures are read, could not take it).
asio::awaitable<web::Response> finish_change(const AppState& state, ChangeFrame& change, std::string_view action,
                                             std::string target, Status outcome, std::string list_path);

// The directory work of a change, never sent before its audit row: writes the row as under way
// (open_change) and, only once it stands, runs `op` as with_directory does. The outcome is the
// row's refusal or op's.
template <class R, class... Params, class... Args>
asio::awaitable<R> change_in_directory(const AppState& state, ChangeFrame& change, std::string_view action,
                                       std::string target,
                                       asio::awaitable<R> (*op)(directory::DirectoryConnection&, Params...),
                                       Args&&... args) {
  Status opened = co_await open_change(state, change, action, std::move(target));
  if (!opened) co_return std::move(opened).take_error();
  co_return co_await with_directory(state, change.server, op, std::forward<Args>(args)...);
}

// A whole change that answers with its list page: change_in_directory, then finish_change.
template <class... Params, class... Args>
asio::awaitable<web::Response> directory_change(const AppState& state, ChangeFrame& change, std::string_view action,
                                                std::string target, std::string list_path,
                                                asio::awaitable<Status> (*op)(directory::DirectoryConnection&,
                                                                              Params...),
                                                Args&&... args) {
  Status outcome = co_await change_in_directory(state, change, action, target, op, std::forward<Args>(args)...);
  co_return co_await finish_change(state, change, action, std::move(target), std::move(outcome), std::move(list_path));
}

// The enable/disable toggle of an account (users and computers): its one field, `enable`.
extern const web::FormSpec ToggleForm;

// The toggle form's flag: exactly "true" enables; anything else disables.
bool toggle_enables(const web::Form& form);

// The audit targets of a change between two things: "{a} → {b}" (an account added to a group,
// a GPO linked to a container; U+2192 RIGHTWARDS ARROW) and "{a} ✕ {b}" (taken out again;
// U+2715 MULTIPLICATION X).
std::string link_target(std::string_view a, std::string_view b);
std::string unlink_target(std::string_view a, std::string_view b);

}  // namespace dorvane::pages
