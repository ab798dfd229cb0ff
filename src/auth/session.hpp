#pragma once
// Log-in sessions: the `session` cookie, the tokens, the session guard in front of every
// protected route, and the acting administrator of a request. The rows are the store's
// (db/sessions.hpp).
//
// A token is a bearer secret, so the table never holds it: `sessions.token` keeps the SHA-256
// of the token (lower-case hex) and every look-up and delete hashes the cookie's token first.
// Someone who reads the database therefore cannot sign in with what they read.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "auth/session_pages.hpp"
#include "runtime/request_cancel.hpp"
#include "util/result.hpp"
#include "web/http.hpp"
#include "web/router.hpp"

namespace dorvane::auth {

namespace asio = boost::asio;

// The cookie as log-in sets it and log-out clears it.
// "session={}; Path=/; HttpOnly; SameSite=Strict", and "; Secure" when the browser reached the
// server over https (through a trusted proxy).
std::string session_cookie(std::string_view token, bool secure = false);
inline constexpr std::string_view kClearSessionCookie = "session=; Path=/; HttpOnly; Max-Age=0";

// The token of the first `Cookie` header: none without that header, or when no readable piece
// begins "session=". A piece that cannot be read (one without "=", or holding a byte outside
// visible ASCII and tab) is skipped; the others are read as they stand. The value after
// "session=" is taken unchanged and may be empty.
std::optional<std::string> session_token(const web::Request& request);
std::optional<std::string> session_token_from_header(std::string_view cookie_header);
// The same for the cookie of another name (the `device` cookie).
std::optional<std::string> cookie_from_header(std::string_view cookie_header, std::string_view name);
std::optional<std::string> request_cookie(const web::Request& request, std::string_view name);

// A new token: a random version 4 UUID in its 36-character lower-case form.
Result<std::string> new_session_token();

// What `sessions.token` stores for a token.
std::string session_key(std::string_view token);

// The guard: none lets the request through (its token names a session row); otherwise the
// answer is a 303 to /login. A failed look-up also redirects.
asio::awaitable<std::optional<web::Response>> require_auth(const AppState& state, const web::Request& request);

// The guard as the router holds it: the request's session is looked up once and left on the
// request (Request::session) for the handlers; without one the answer is a 303 to /login. On a
// route that talks to a directory server the request then takes a place among its
// administrator's pages under way (state.administrator_pages, session_pages.hpp), held by the
// request, at once or after a wait in order; without one the answer is 503 with
// kTooManyPagesForAdministrator or kTooManyPagesInAll and Retry-After, and the refusal is
// logged on kPagesLogTarget in counted lines per address (state.page_refusals).
web::Guard session_guard(AppState state);

// Where the refusals of pages are logged, with the other page failures.
inline constexpr std::string_view kPagesLogTarget = "Dorvane::pages";

// A place in `places` for `key`: at once, or after a wait in order in the key's queue, up to
// `longest` (told by `cancel`, the request's connection, when there is one: once its client has
// gone, the wait ends at once; once the server stops, it is refused). Without a place,
// `admission` says why: TooManyWaiting (its queue was full, or the wait ran out), TooManyInAll
// (the bound in all, or the server stops), or `gone`.
struct PlaceTaken {
  std::shared_ptr<void> place;  // held until the last copy is dropped
  AdministratorPages::Admission admission;
  bool gone = false;
};
asio::awaitable<PlaceTaken> take_place(AdministratorPages& places, const std::string& key, RequestCancel* cancel,
                                       std::chrono::steady_clock::duration longest);

// The acting administrator, as the guard left it on the request: the session's user name, or
// "unknown" when there is no session on it or its row has a NULL name. Never refuses a request.
std::string current_user(const web::Request& request);

// The stored key of the request's session (the guard's, else made from its cookie).
std::string request_session_key(const web::Request& request);

}  // namespace dorvane::auth
