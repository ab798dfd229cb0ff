// Start-up: command line, logger, database, templates, router, listener; then serve until
// stopped (SIGTERM or SIGINT) or killed.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <csignal>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/key_turns.hpp"
#include "app_state.hpp"
#include "auth/device_cookie.hpp"
#include "auth/session_pages.hpp"
#include "auth/sign_in_desk.hpp"
#include "cli/cli.hpp"
#include "db/file_modes.hpp"
#include "db/pool.hpp"
#include "db/schema.hpp"
#include "handlers/auth_handlers.hpp"
#include "ldap/answer_budget.hpp"
#include "log/logger.hpp"
#include "log/refusal_reports.hpp"
#include "routes.hpp"
#include "runtime/allocator.hpp"
#include "runtime/processors.hpp"
#include "secrets/crypto.hpp"
#include "secrets/key_file.hpp"
#include "secrets/secret_box.hpp"
#include "template_engine/template_registry.hpp"
#include "template_engine/template_set.hpp"
#include "util/text.hpp"
#include "version.hpp"
#include "web/connection_limit.hpp"
#include "web/connection_link.hpp"
#include "web/server.hpp"

namespace asio = boost::asio;
using namespace dorvane;

namespace {

// The store, in the working directory.
constexpr char kDatabaseFile[] = "dorvane.db";

[[noreturn]] void fatal(std::string_view what, std::string_view why) {
  std::cerr << "Dorvane: " << what << ": " << why << std::endl;
  std::exit(101);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::string os_error_text(const boost::system::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// What the command line asks for: serving on a port, or ending at once with an exit status
// (its answer, help, the version or a usage error, is printed already).
struct CommandLine {
  std::optional<uint16_t> serve_port;
  std::string listen_address;
  int exit_status = 0;
};

CommandLine read_command_line(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto command = cli::parse_cli(args, env_text("DORVANE_PORT"), env_text("DORVANE_LISTEN"));
  if (!command) {
    std::cerr << "Dorvane: " << command.error() << "\n\n" << cli::kUsage << "\n";
    std::cerr.flush();
    return {std::nullopt, {}, 2};
  }
  if (std::holds_alternative<cli::Help>(*command)) {
    std::cout << cli::kUsage << "\n";
    return {std::nullopt, {}, 0};
  }
  if (std::holds_alternative<cli::Version>(*command)) {
    std::cout << "Dorvane " << kVersion << "\n";
    return {std::nullopt, {}, 0};
  }
  const auto& run = std::get<cli::Run>(*command);
  return {run.port, run.address, 0};
}

// The server's limits (the descriptor limit raised first as far as the system allows), and the
// proxies whose forwarding headers it believes
// (DORVANE_TRUSTED_PROXIES); a list that cannot be read ends start-up with the reason.
web::ServerLimits server_limits() {
  web::raise_descriptor_limit();
  web::ServerLimits limits = web::default_limits();
  if (auto text = env_text(web::kTrustedProxiesEnv)) {
    auto proxies = web::TrustedProxies::parse(*text);
    if (!proxies) {
      std::cerr << "Dorvane cannot start: " << proxies.error() << "\n";
      std::cerr.flush();
      std::_Exit(2);
    }
    if (!proxies->empty()) limits.trusted_proxies = std::make_shared<const web::TrustedProxies>(std::move(*proxies));
  }
  return limits;
}

void install_logger() {
  // DORVANE_LOG is read as raw bytes here: the logger itself warns when it is not valid text.
  const char* filter = std::getenv("DORVANE_LOG");
  const char* no_color = std::getenv("NO_COLOR");
  log::install(filter ? std::optional<std::string>(filter) : std::nullopt, !(no_color && *no_color));
}

// The database in the working directory, created and brought to the current schema if need be.
std::shared_ptr<db::Pool> open_database() {
  auto pool = db::Pool::open(kDatabaseFile);
  if (!pool) fatal("Failed to connect to database", pool.error());
  if (auto s = db::init_db(**pool); !s) fatal("Failed to initialize database", s.error());
  return std::move(pool).value();
}

// The key of the stored bind passwords, beside the database unless the environment gives it.
std::shared_ptr<const secrets::SecretBox> load_secret_box() {
  const char* key_env = std::getenv(secrets::kKeyEnv);
  auto key = secrets::load_or_create_key(key_env ? std::optional<std::string>(key_env) : std::nullopt, secrets::kKeyFile);
  if (!key) fatal("Failed to load the secret key", key.error());
  auto box = secrets::SecretBox::from_key(*key);
  if (!box) fatal("Failed to load the secret key", box.error());
  auto secret_box = std::make_shared<const secrets::SecretBox>(std::move(box.value()));
  secrets::wipe(*key);
  return secret_box;
}

// The page templates built into the executable, parsed, with the functions they call.
std::shared_ptr<const tmpl::TemplateSet> load_page_templates() {
  auto sources = load_templates();
  if (!sources) fatal("Template is not valid UTF-8", sources.error());
  auto templates = tmpl::TemplateSet::load(*sources);
  if (!templates) fatal("Failed to load templates", templates.error());
  register_page_functions(*templates);
  return std::make_shared<const tmpl::TemplateSet>(std::move(templates.value()));
}

// --- The sign-in desk and the administrators' page places --------------------------------
// Built once here, beside the limits the server runs with: the page places take their bound
// in all from this server's own connection cap.
void add_sign_in_state(AppState& state, const web::ServerLimits& limits) {
  state.sign_in_desk = std::make_shared<auth::SignInDesk>();
  state.administrator_pages = auth::administrator_pages_for(limits.max_connections);
  state.page_refusals = std::make_shared<log::RefusalReports>(log::kMaxReportedAddresses, log::kRefusalReportEvery);
}

// Opens the acceptor on `listen` (every IPv4 address by default) at `port` and says where
// Dorvane runs; false (and why, for the person starting it) when it cannot listen there.
bool listen_on(asio::ip::tcp::acceptor& acceptor, const std::string& listen, uint16_t port) {
  std::string address = cli::host_and_port(listen, port);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(listen, ec), port);
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Connections that send nothing stay with the system, never taking a place under the cap.
  if (!ec) web::defer_accept(acceptor);
  if (ec) {
    if (ec == asio::error::address_in_use) {
      std::cerr << "Dorvane cannot start: port " << port << " is already in use.\n"
                << "Another copy of Dorvane may already be running.\n"
                << "Run on a different port with --port <PORT>, or set DORVANE_PORT.\n";
    } else if (ec == asio::error::access_denied) {
      std::cerr << "Dorvane cannot start: not allowed to listen on port " << port << ".\n"
                << "Ports below 1024 need extra privileges; pick a higher port with --port <PORT>.\n";
    } else {
      std::cerr << "Dorvane cannot start: could not listen on " << address << ": " << os_error_text(ec) << "\n";
    }
    return false;
  }

  std::cout << "Dorvane running on http://" << address << std::endl;
  return true;
}

// How often a stop looks whether requests are still under way.
constexpr std::chrono::milliseconds kStopLook{20};

// The stop asked for by SIGTERM or SIGINT, once accepting has ended: the connections that wait
// for their client are closed, the pages that wait for a place are refused (the 503 page), and
// the requests under way finish, with their audit rows, within web::kStopGrace; past it the process
// ends with them cut. Each request writes its rows before its answer, so once none is under way
// the store has nothing left to write.
asio::awaitable<void> finish_requests(std::shared_ptr<web::ConnectionLimit> cap,
                                      std::shared_ptr<web::ConnectionLinks> links,
                                      std::shared_ptr<auth::AdministratorPages> pages) {
  std::size_t under_way = cap->stop();
  log::info(web::kLogTarget, "Stopping: {} requests under way", under_way);
  // The table refuses every page asked for from now on; each connection's signal ends the
  // waits of those already waiting.
  if (pages) pages->stop();
  if (links) links->stop();
  asio::steady_timer look(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + web::kStopGrace;
  // None under way at two looks in a row: a connection that has just taken its request from
  // its socket tells so a moment later.
  int quiet_looks = under_way == 0 ? 1 : 0;
  while (quiet_looks < 2 && std::chrono::steady_clock::now() < until) {
    look.expires_after(kStopLook);
    co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
    under_way = cap->under_way();
    quiet_looks = under_way == 0 ? quiet_looks + 1 : 0;
  }
  if (under_way > 0) log::warn(web::kLogTarget, "{} requests still under way after {} s are cut", under_way, web::kStopGrace.count());
  log::info(web::kLogTarget, "Stopped");
}

// Serves the connections accepted on `acceptor` (whose io_context `io` the calling thread
// runs) until accepting fails for good, or a stop is asked for; gives the process's exit status
// then. A first SIGTERM or SIGINT stops the server (finish_requests); a second one ends the
// process at once.
int serve(asio::io_context& io, asio::ip::tcp::acceptor& acceptor, const std::shared_ptr<const web::Router>& router,
          std::size_t threads, web::ServerLimits limits, web::ServerState server,
          std::shared_ptr<auth::AdministratorPages> pages) {
  int status = 0;
  // `threads` io_contexts (one per processor the process may run on), each run by a thread of
  // its own, serve the connections: a connection stays on one of them, so a page, its directory
  // connection and its writes never wait for another thread to be woken. The main thread
  // accepts and joins them.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (std::size_t i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    // A timer makes the context open its reactor's descriptors now rather than at its first
    // connection, so the process holds the same descriptors at rest from start-up on.
    asio::steady_timer open_reactor(*contexts.back());
    keep_running.push_back(asio::make_work_guard(*contexts.back()));
    server.spread.push_back(contexts.back()->get_executor());
  }
  std::vector<std::thread> workers;
  for (auto& c : contexts) workers.emplace_back([&c] { c->run(); });
  const std::shared_ptr<web::ConnectionLimit> cap = server.connections;
  const std::shared_ptr<web::ConnectionLinks> links = server.links;
  const auto end_all = [&] {
    io.stop();
    for (auto& c : contexts) c->stop();
  };
  bool stopping = false;
  asio::signal_set signals(io, SIGTERM, SIGINT);
  std::function<void(const boost::system::error_code&, int)> on_signal = [&](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (stopping) std::_Exit(1);  // a second signal: at once, whatever is under way
    stopping = true;
    boost::system::error_code ignored;
    acceptor.cancel(ignored);
    signals.async_wait(on_signal);
  };
  signals.async_wait(on_signal);
  asio::co_spawn(io, web::serve(acceptor, router, std::move(limits), std::move(server)), [&](std::exception_ptr e, boost::system::error_code err) {
    if (stopping && !e) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      asio::co_spawn(io, finish_requests(cap, links, pages), [&](std::exception_ptr) { end_all(); });
      return;
    }
    std::string why = err ? os_error_text(err) : std::string("unknown error");
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        why = x.what();
      }
    }
    std::cerr << "Dorvane stopped: " << why << std::endl;
    status = 1;
    end_all();
  });
  io.run();
  for (auto& t : workers) t.join();
  return status;
}

// Runs start-up on the calling thread, step by step; returns the process's exit status. A step
// that cannot go on ends the process itself (fatal) or gives the status to end with.
int app_main(asio::io_context& io, int argc, char** argv) {
  CommandLine command = read_command_line(argc, argv);
  if (!command.serve_port) return command.exit_status;
  install_logger();
  web::ServerLimits limits = server_limits();
  std::shared_ptr<db::Pool> pool = open_database();
  std::shared_ptr<const secrets::SecretBox> secret_box = load_secret_box();
  db::warn_about_files_open_to_others(kDatabaseFile, secrets::kKeyFile);
  std::shared_ptr<const tmpl::TemplateSet> templates = load_page_templates();
  auto device_cookies =
      std::make_shared<const auth::DeviceCookies>(secret_box->derive_key(auth::kDeviceKeyPurpose));
  AppState state{pool, templates, secret_box, device_cookies};
  state.sign_in_page = std::make_shared<const std::string>(pages::render_sign_in_page(*templates));
  add_sign_in_state(state, limits);
  // The bounds every request shares: the directory answers under way (with the LDAP limits),
  // the request bodies under way and the connection cap.
  state.answers = std::make_shared<ldap::AnswerBudget>(ldap::limits_from_environment());
  // One thread per processor this process may run on serves the connections (see serve).
  const std::size_t threads = usable_processors();
  web::ServerState server = web::server_state(limits, threads);
  state.fix_turns = std::make_shared<runtime::KeyTurns>();
  std::shared_ptr<const web::Router> router = build_router(state);
  asio::ip::tcp::acceptor acceptor(io);
  if (!listen_on(acceptor, command.listen_address, *command.serve_port)) return 1;
  // After the running line, which stays the first thing on standard output.
  log::info(web::kLogTarget, "Serving at most {} connections at once", limits.max_connections);
  return serve(io, acceptor, router, threads, std::move(limits), std::move(server), state.administrator_pages);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that resets a socket (HTTP, LDAP, or TLS, where OpenSSL writes itself) must never
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);
  tune_allocator();
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);  // the listener's: run by the main thread alone
  } catch (const std::exception& e) {
    fatal("Failed building the Runtime", e.what());
  }
  int status = app_main(*io, argc, argv);
  std::cout.flush();
  // Leave without tearing down the pools and threads: the process ends here either way.
  std::_Exit(status);
}
