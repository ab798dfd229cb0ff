#include "auth/session.hpp"

#include "db/sessions.hpp"
#include "secrets/crypto.hpp"
#include "util/text.hpp"

namespace dorvane::auth {

namespace {

bool cookie_byte_ok(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; }

}  // namespace

std::string session_cookie(std::string_view token) {
  return "session=" + std::string(token) + "; Path=/; HttpOnly; SameSite=Strict";
}

std::optional<std::string> session_token_from_header(std::string_view header) {
  for (unsigned char c : header)
    if (!cookie_byte_ok(c)) return std::nullopt;
  constexpr std::string_view kPrefix = "session=";
  std::size_t pos = 0;
  for (;;) {
    std::size_t semi = header.find(';', pos);
    std::string_view piece = trim_blanks(header.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    if (piece.substr(0, kPrefix.size()) == kPrefix) return std::string(piece.substr(kPrefix.size()));
    if (semi == std::string_view::npos) return std::nullopt;
    pos = semi + 1;
  }
}

std::optional<std::string> session_token(const web::Request& request) {
  const std::string* header = request.header("cookie");
  if (!header) return std::nullopt;
  return session_token_from_header(*header);
}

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

asio::awaitable<std::optional<web::Response>> guard(const AppState& state, SessionPages& pages, web::Request& request,
                                                    web::GuardedRoute route) {
  auto key = co_await known_session_key(state, request);
  if (!key) co_return web::Response::redirect("/login");
  if (route.directory) {
    // Its place is held by the request until its answer has been written, or its connection
    // has ended.
    request.held = pages.take(*key);
    if (!request.held) co_return web::Response::refused(503, std::string(kTooManyPagesForSession), web::kRetryAfterMoment);
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<web::Response>> require_auth(const AppState& state, const web::Request& request) {
  if (co_await known_session_key(state, request)) co_return std::nullopt;
  co_return web::Response::redirect("/login");
}

web::Guard session_guard(AppState state) {
  // The closure (and so the state and the table of pages under way) lives in the router for
  // the whole run.
  auto pages = std::make_shared<SessionPages>(kPagesPerSession);
  return [state = std::move(state), pages](web::Request& request, web::GuardedRoute route) {
    return guard(state, *pages, request, route);
  };
}

asio::awaitable<std::string> current_user(const AppState& state, const web::Request& request) {
  auto token = session_token(request);
  if (!token) co_return std::string("unknown");
  auto name = co_await db::session_username(*state.pool, session_key(*token));
  if (!name || !name->has_value()) co_return std::string("unknown");
  co_return std::move(**name);
}

}  // namespace dorvane::auth
