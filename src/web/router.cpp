/*
 * Takes a request through a chain of stages and returns the first answer one of them gives. The
 * tree that add() builds is searched by match(), handle() passes the route found to answer(), and
 * answer() runs the guard, decodes the path parameters, parses the query and the form, and then
 * calls the handler. A match borrows its route from the router and its segments from the request's
 * path, so both must stay in place until the answer is made. Nothing here locks, so routes, guard
 * and refusal page must be set before requests are handled concurrently.
 */
#include "web/router.hpp"

#include <limits>

#include "log/refusal_reports.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"
#include "web/origin_check.hpp"

namespace dorvane::web {

namespace {
// param() returns a reference, so its fallback needs storage that outlives the call.
const std::string kEmpty;
// What a protected route's form may hold: the server's own body limit binds.
constexpr std::size_t kNoRouteLimit = std::numeric_limits<std::size_t>::max();

// The segments are views into `path`, not copies. A pattern must begin with a slash: without one
// there are no segments, and add() would put the route on the root node, which match() never
// reaches.
std::vector<std::string_view> split_path(std::string_view path) {
  // "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
  if (path.empty() || path[0] != '/') return {};
  return split(path.substr(1), '/');
}

bool is_form_content_type(const std::string* ct) {
  if (!ct) return false;
  std::string_view v = *ct;
  size_t semi = v.find(';');
  // Without a semicolon `semi` is npos and the whole value is kept. With one,
  // `Application/X-WWW-Form-Urlencoded ; charset=utf-8` passes once the blank before the semicolon
  // is trimmed.
  std::string_view mime = v.substr(0, semi);
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  return ascii_iequals(mime, "application/x-www-form-urlencoded");
}
}  // namespace

const std::string& RequestContext::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return kEmpty;
}

// A path pattern: its methods and handlers.
struct Router::Route {
  Access access = Access::Protected;
  // Paired by index with Match::raw_params, so both must follow the order of the pattern's
  // segments.
  std::vector<std::string> param_names;  // in segment order
  std::optional<Handler> get;
  std::optional<Handler> post;
  RouteOptions get_options;
  RouteOptions post_options;

  // Called for a method without a handler. add() sets at least one handler on each route, so the
  // last case means POST alone.
  std::string allow() const {
    if (get && post) return "GET,HEAD,POST";
    if (get) return "GET,HEAD";
    return "POST";
  }
};

struct Router::Node {
  // The transparent comparator lets a string_view segment be looked up without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> param;
  std::string param_name;
  // Null on a node that is only a prefix of longer patterns. Not owned: routes_ holds each Route
  // through a pointer, so its address survives the vector's growth.
  Route* route = nullptr;
};

struct Router::Match {
  const Route* route;
  // Still percent-encoded: decoding waits until the path has been split, so `a%2Fb` stays one
  // parameter instead of becoming two segments.
  std::vector<std::string_view> raw_params;
};

Router::Router()
    : root_(std::make_unique<Node>()),
      body_refusals_(std::make_unique<log::RefusalReports>(log::kMaxReportedAddresses, log::kRefusalReportEvery)) {}
// Defined here because the header only declares Node, Route and RefusalReports, and a unique_ptr
// needs the complete type to destroy them.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;

void Router::set_guard(Guard guard) { guard_ = std::move(guard); }

void Router::set_refusal_page(RefusalPage page) { refusal_page_ = std::move(page); }

void Router::add(Access access, Method method, std::string_view pattern, Handler handler, RouteOptions options) {
  Node* n = root_.get();
  std::vector<std::string> names;
  for (auto seg : split_path(pattern)) {
    if (!seg.empty() && seg[0] == ':') {
      // Patterns share one parameter child per node even when their names differ: `/a/:id` and
      // `/a/:name/x` use the same node, and each route keeps its own names.
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param->param_name = std::string(seg.substr(1));
      }
      names.emplace_back(seg.substr(1));
      n = n->param.get();
    } else {
      auto it = n->literal.find(seg);
      if (it == n->literal.end()) it = n->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
      n = it->second.get();
    }
  }
  // The first registration of a path fixes its access and parameter names, so a later add() for
  // its other method must agree with them. Adding the same method again replaces its handler and
  // options.
  if (!n->route) {
    routes_.push_back(std::make_unique<Route>());
    n->route = routes_.back().get();
    n->route->access = access;
    n->route->param_names = names;
  }
  if (method == Method::Get) {
    n->route->get = std::move(handler);
    n->route->get_options = std::move(options);
  } else {
    n->route->post = std::move(handler);
    n->route->post_options = std::move(options);
  }
}

// With `/a/b` and `/:x/c` registered, `/a/c` first takes the literal `a`, finds no `c` below it,
// goes back and matches with `x` = `a`.
std::optional<Router::Match> Router::match(std::string_view path) const {
  auto segs = split_path(path);
  if (segs.empty()) return std::nullopt;
  Match m{nullptr, {}};
  // Depth-first: a literal segment is tried before a parameter, and a dead end backtracks.
  std::function<bool(const Node*, size_t)> walk = [&](const Node* n, size_t i) -> bool {
    if (i == segs.size()) {
      if (!n->route) return false;
      m.route = n->route;
      return true;
    }
    auto it = n->literal.find(segs[i]);
    if (it != n->literal.end() && walk(it->second.get(), i + 1)) return true;
    if (n->param && !segs[i].empty()) {
      // Taken off again when the branch fails, so that only the captures of the successful walk
      // remain.
      m.raw_params.push_back(segs[i]);
      if (walk(n->param.get(), i + 1)) return true;
      m.raw_params.pop_back();
    }
    return false;
  };
  if (!walk(root_.get(), 0)) return std::nullopt;
  return m;
}

asio::awaitable<Response> Router::handle(Request& request) const {
  // Checked before anything else, so that such a post changes nothing and learns nothing.
  if (request.method == "POST" && is_cross_site(request)) co_return Response::text(403, std::string(kCrossSiteRefused));
  auto m = match(request.path);
  if (!m) co_return Response::empty(404);
  // The match lives in this coroutine's frame, so the reference stays valid while answer() is
  // suspended.
  Response res = co_await answer(request, *m);
  // A refusal on a protected route comes after the guard has found the session (its own
  // refusals included): the signed-in layout.
  if (res.refusal) res = refusal_as_page(std::move(res), m->route->access == Access::Protected);
  // Set after a refusal may have become a page, so that the page carries it too.
  if (m->route->access == Access::Protected) res.with_header("Cache-Control", std::string(kNoStore));
  co_return res;
}

Response Router::refusal_as_page(Response res, bool signed_in) const {
  if (!refusal_page_) return res;
  Response page = refusal_page_(res.status, res.body, signed_in);
  // The refusal's status replaces whatever the page set, while the content type stays the page's
  // own, since the body is now the page.
  page.status = res.status;
  for (auto& h : res.headers)
    if (!ascii_iequals(h.name, "content-type")) page.headers.push_back(std::move(h));
  return page;
}

asio::awaitable<Response> Router::answer(Request& request, const Match& found) const {
  const Match* m = &found;
  const Route& route = *m->route;

  // Handler and options are set together. Both stay null for an unsupported method, which must
  // still pass the guard before the 405.
  const Handler* handler = nullptr;
  const RouteOptions* options = nullptr;
  if ((request.method == "GET" || request.method == "HEAD") && route.get) {
    handler = &*route.get;
    options = &route.get_options;
  } else if (request.method == "POST" && route.post) {
    handler = &*route.post;
    options = &route.post_options;
  }

  // The guard comes before every other check on a protected path, 405 included.
  if (route.access == Access::Protected && guard_) {
    GuardedRoute guarded{options != nullptr && options->directory};
    if (auto denied = co_await guard_(request, guarded)) co_return std::move(*denied);
    request.signed_in = true;
  }
  if (!handler) co_return Response::empty(405).with_header("allow", route.allow());

  RequestContext ctx{request, {}, 0, {}, {}};
  for (size_t i = 0; i < m->raw_params.size(); ++i) {
    std::string_view raw = m->raw_params[i];
    std::string decoded = percent_decode(raw);
    // `%FF` decodes to a byte that is not UTF-8. The message quotes the raw segment, which is
    // still printable.
    if (!is_valid_utf8(decoded))
      co_return Response::text(400, "Invalid URL: Cannot parse `" + std::string(raw) + "` to a `String`");
    const std::string& name = route.param_names[i];
    // A parameter named `id` must be a 64-bit integer, so `/:id` with `12a` ends in a 400 and its
    // handler can rely on id().
    if (name == "id") {
      auto n = parse_signed(decoded, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
      if (!n) co_return Response::text(400, "Invalid URL: Cannot parse `" + decoded + "` to a `i64`");
      ctx.id_value = *n;
    }
    ctx.params.emplace_back(name, std::move(decoded));
  }

  if (options->query) {
    auto q = parse_form(*options->query, request.query);
    if (!q) co_return Response::text(400, "Failed to deserialize query string: " + q.error());
    ctx.query = std::move(q.value());
  }

  if (options->form) {
    if (!is_form_content_type(request.header("content-type")))
      co_return Response::text(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
    // Only now, with the request let through and known to take a form, is its body read.
    std::string_view body = request.body;
    // Without a body source, the body and state already in the request are used.
    if (request.body_source != nullptr) {
      std::size_t most = route.access == Access::Public ? kPublicFormBodyLimit : kNoRouteLimit;
      request.body_state = co_await request.body_source->read(most);
      body = request.body_source->bytes();
    }
    if (request.body_state == BodyState::TooLarge)
      co_return Response::text(413, "Failed to buffer the request body: length limit exceeded");
    if (request.body_state == BodyState::Incomplete)
      co_return Response::text(400, "Failed to buffer the request body: error reading a body from connection");
    if (request.body_state == BodyState::OverBudget) {
      log::log_refusal(*body_refusals_, kLogTarget, "Request body", request.from(), "too many request bodies under way");
      co_return Response::refused(503, "Failed to buffer the request body: too many request bodies under way, try again",
                                  kRetryAfterMoment);
    }
    bool over_field_cap = false;
    // `body` may view the source's bytes, so parsing must finish before they are released, and
    // nothing may read `body` afterwards.
    auto f = parse_form(*options->form, body, &over_field_cap);
    // The record holds what the handler needs; the body's bytes go back at once, not when the
    // answer has been written.
    if (request.body_source != nullptr) request.body_source->release();
    if (!f) co_return Response::text(over_field_cap ? 413 : 422, "Failed to deserialize form body: " + f.error());
    ctx.form = std::move(f.value());
  }

  // Awaited here because the handler holds a reference to `ctx`, which lives in this frame.
  co_return co_await (*handler)(ctx);
}

}  // namespace dorvane::web
