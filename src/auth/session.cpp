#include "auth/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "db/sessions.hpp"
#include "log/refusal_reports.hpp"
#include "secrets/crypto.hpp"
#include "util/text.hpp"
#include "runtime/request_cancel.hpp"

namespace dorvane::auth {

namespace {

bool cookie_byte_ok(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; }

// A pair that can be read: a name, "=", and only the bytes a cookie may hold. Another
// application on the same host may set a cookie this server cannot read (a UTF-8 value, a
// control byte); that pair alone is skipped, not the session beside it.
bool readable_pair(std::string_view piece) {
  if (piece.find('=') == std::string_view::npos) return false;
  for (unsigned char c : piece)
    if (!cookie_byte_ok(c)) return false;
  return true;
}

}  // namespace

std::string session_cookie(std::string_view token, bool secure) {
  return "session=" + std::string(token) + "; Path=/; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

std::optional<std::string> cookie_from_header(std::string_view header, std::string_view name) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t semi = header.find(';', pos);
    std::string_view piece = trim_blanks(header.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    if (readable_pair(piece) && piece.size() > name.size() && piece.substr(0, name.size()) == name &&
        piece[name.size()] == '=')
      return std::string(piece.substr(name.size() + 1));
    if (semi == std::string_view::npos) return std::nullopt;
    pos = semi + 1;
  }
}

std::optional<std::string> session_token_from_header(std::string_view header) {
  return cookie_from_header(header, "session");
}

std::optional<std::string> request_cookie(const web::Request& request, std::string_view name) {
  const std::string* header = request.header("cookie");
  if (!header) return std::nullopt;
  return cookie_from_header(*header, name);
}

std::optional<std::string> session_token(const web::Request& request) { return request_cookie(request, "session"); }

Result<std::string> new_session_token() { return secrets::random_uuid(); }

std::string session_key(std::string_view token) { return secrets::sha256_hex(token); }

namespace {

// The stored key of the request's session, when it carries a token that the store knows.
asio::awaitable<std::optional<std::string>> known_session_key(const AppState& state, const web::Request& request) {
  auto token = session_token(request);
  if (!token) co_return std::nullopt;
  std::string key = session_key(*token);
  auto found = co_await db::session_exists(*state.pool, key);
  if (found && *found) co_return key;
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<PlaceTaken> take_place(AdministratorPages& places, const std::string& key, RequestCancel* cancel,
                                       std::chrono::steady_clock::duration longest) {
  using Admission = AdministratorPages::Admission;
  // A request whose client has gone already takes no place.
  if (cancel && cancel->gone()) co_return PlaceTaken{nullptr, Admission::Waiting, true};
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  std::weak_ptr<asio::steady_timer> wake_timer = timer;
  // Called under the table's lock from whichever thread gave the place back: it only posts.
  auto wake = [executor, wake_timer] {
    asio::post(executor, [wake_timer] {
      if (auto t = wake_timer.lock()) t->cancel();
    });
  };
  auto asked = places.ask(key, wake);
  if (asked.admission != Admission::Waiting) co_return PlaceTaken{std::move(asked.place), asked.admission, false};
  AdministratorPages::Waiter& waiter = *asked.waiter;
  // From here until the wait ends, the client's end (and the server's stop) is told to it.
  RequestWait wait(cancel);
  const auto deadline = std::chrono::steady_clock::now() + longest;
  for (;;) {
    if (auto place = waiter.place()) {
      places.leave(key, waiter);
      co_return PlaceTaken{std::move(place), Admission::Place, false};
    }
    // The server stops (its signal wakes the wait): a page still waiting is refused, once its
    // table stops too.
    if (places.stopping()) {
      places.leave(key, waiter);
      co_return PlaceTaken{nullptr, Admission::TooManyInAll, false};
    }
    const auto now = std::chrono::steady_clock::now();
    const bool gone = wait.gone();
    if (gone || now >= deadline) {
      // A place handed over meanwhile goes back with the waiter (and on to the next one).
      auto place = places.leave(key, waiter);
      if (gone) co_return PlaceTaken{nullptr, Admission::Waiting, true};
      if (place) co_return PlaceTaken{std::move(place), Admission::Place, false};
      co_return PlaceTaken{nullptr, Admission::TooManyWaiting, false};
    }
    // Woken by a place handed over (which cancels the timer), by the wait's signal (its
    // client's end, the server's stop), or at its deadline: nothing to look at in between.
    timer->expires_at(deadline);
    co_await timer->async_wait(asio::bind_cancellation_slot(wait.slot(), asio::as_tuple(asio::use_awaitable)));
  }
}

namespace {

// Whose pages the session's count with: its administrator's, or, for a row without a name
// (from before the column existed), the session's own.
std::string pages_owner(const web::Request::Session& session) {
  if (!session.administrator) return "session " + session.key;
  return "administrator " + *session.administrator;
}

// The log's words for a refusal at the page places.
constexpr std::string_view kPagesForAdministratorTaken = "too many pages under way for this administrator";
constexpr std::string_view kPagesInAllTaken = "too many pages under way in all";

asio::awaitable<std::optional<web::Response>> guard(const AppState& state, web::Request& request,
                                                    web::GuardedRoute route) {
  auto token = session_token(request);
  if (!token) co_return web::Response::redirect("/login");
  std::string key = session_key(*token);
  auto row = co_await db::find_session(*state.pool, key);
  if (!row || !row->has_value()) co_return web::Response::redirect("/login");
  request.session = web::Request::Session{std::move(key), std::move((*row)->username)};
  if (route.directory) {
    // Its place is held by the request until its answer has been written, or, once its
    // connection has gone, until its handler has ended (a change under way runs on).
    const std::string owner = pages_owner(*request.session);
    auto got = co_await take_place(*state.administrator_pages, owner, request.cancel.get(), kPageWait);
    if (!got.place) {
      // A request whose connection has gone is answered to no one, and refused by nobody.
      const bool in_all = got.admission == AdministratorPages::Admission::TooManyInAll;
      if (!got.gone && state.page_refusals)
        log::log_refusal(*state.page_refusals, kPagesLogTarget, "Page", request.from(),
                         in_all ? kPagesInAllTaken : kPagesForAdministratorTaken);
      std::string_view text = in_all ? kTooManyPagesInAll : kTooManyPagesForAdministrator;
      co_return web::Response::refused(503, std::string(text), web::kRetryAfterMoment);
    }
    request.held = std::move(got.place);
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<web::Response>> require_auth(const AppState& state, const web::Request& request) {
  if (co_await known_session_key(state, request)) co_return std::nullopt;
  co_return web::Response::redirect("/login");
}

web::Guard session_guard(AppState state) {
  // The closure (and so the state, with the table of pages under way) lives in the router for
  // the whole run.
  return [state = std::move(state)](web::Request& request, web::GuardedRoute route) {
    return guard(state, request, route);
  };
}

std::string current_user(const web::Request& request) {
  if (!request.session || !request.session->administrator) return "unknown";
  return *request.session->administrator;
}

std::string request_session_key(const web::Request& request) {
  if (request.session) return request.session->key;
  return session_key(session_token(request).value_or(std::string()));
}

}  // namespace dorvane::auth
