#pragma once
// The router: exact matching of raw path segments (":name" matches one non-empty segment),
// method routing with HEAD for GET, the session guard in front of the protected routes, and
// the answers the router gives by itself (403, 404, 405, 400, 413, 415, 422, 503), refusals as
// pages when it is given a page for them. A request's body
// is read only at the form step of a route that takes a form, within kPublicFormBodyLimit on a
// public route; the bodies refused because too many are under way are logged, in counted lines
// per client address.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/form.hpp"
#include "web/http.hpp"

namespace dorvane::web {

namespace asio = boost::asio;

enum class Method { Get, Post };
enum class Access { Public, Protected };

// What a handler receives: the request, its decoded path parameters, and its query and form
// records once the router has read them.
struct RequestContext {
  const Request& request;
  std::vector<std::pair<std::string, std::string>> params;  // percent-decoded, UTF-8
  int64_t id_value = 0;
  Form query;
  Form form;

  const std::string& param(std::string_view name) const;
  int64_t id() const { return id_value; }
};

// The most a form of a public route (set-up, log-in) may hold. Anyone can post these, so a crowd
// of anonymous clients must not be able to hold the budget of bodies under way; their fields
// (a name and passwords of bounded length) need a few KiB at most.
inline constexpr std::size_t kPublicFormBodyLimit = 16 * 1024;

// What the guard is told of the route it guards.
struct GuardedRoute {
  bool directory = false;  // the handler talks to a directory server (RouteOptions::directory)
};

using Handler = std::function<asio::awaitable<Response>(RequestContext&)>;
// Gives none to let the request through, or its own answer (a redirect to the log-in page, a
// refusal). A guard that lets a request through may leave a hold on it (Request::held), which
// is kept until its answer has been written.
using Guard = std::function<asio::awaitable<std::optional<Response>>(Request&, GuardedRoute)>;

// Makes the page of a refusal (Response::refused) for a browser: its status, its text, and
// whether it answers a signed-in request (one on a protected route that the guard knew). The
// router keeps the refusal's headers (`Retry-After`) and its status; without a refusal page
// the refusal goes out as its plain text.
using RefusalPage = std::function<Response(int status, std::string_view text, bool signed_in)>;

// How long a client refused for a moment is asked to wait.
inline constexpr std::chrono::seconds kRetryAfterMoment{5};

struct RouteOptions {
  std::optional<FormSpec> form;   // the route reads a URL-encoded body
  std::optional<FormSpec> query;  // the route reads its query string
  bool directory = false;         // the handler talks to a directory server (see GuardedRoute)
};

}  // namespace dorvane::web

namespace dorvane::log {
class RefusalReports;
}  // namespace dorvane::log

namespace dorvane::web {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;

  void set_guard(Guard guard);
  void set_refusal_page(RefusalPage page);
  void add(Access access, Method method, std::string_view pattern, Handler handler, RouteOptions options = {});

  // Answers one request. HEAD answers carry the GET answer's status and headers; the server
  // drops the body. A cross-site POST is refused with 403 before anything else; the answers
  // of protected paths are marked not to be stored.
  asio::awaitable<Response> handle(Request& request) const;

 private:
  struct Node;
  struct Route;
  struct Match;
  std::optional<Match> match(std::string_view path) const;
  asio::awaitable<Response> answer(Request& request, const Match& m) const;

  std::unique_ptr<Node> root_;
  // The refusal as a page, when a refusal page was given.
  Response refusal_as_page(Response res, bool signed_in) const;

  std::vector<std::unique_ptr<Route>> routes_;
  Guard guard_;
  RefusalPage refusal_page_;
  // The bodies refused for the budget of bodies under way, counted per client address for the
  // log (such a refusal costs the client nothing and may be retried at once).
  std::unique_ptr<log::RefusalReports> body_refusals_;
};

}  // namespace dorvane::web
