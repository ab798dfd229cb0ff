#pragma once
// Tools of the load and fault tests: the DC of their own (tests/load/load-dc), the dorvane
// process seen from outside (its descriptors and its TCP connections, read from /proc), and
// concurrent HTTP clients.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/session_pages.hpp"
#include "support/app_process.hpp"
#include "support/http_client.hpp"
#include "support/testdc.hpp"

namespace load {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// "At once" for a request on loopback. A bound tells the fault a test looks for from a slow
// machine: the fault is a client never answered (cut off, refused, or left waiting for a deadline
// of 30 s), while a sanitizer build beside other builds or a CPU hog only makes answers slow. So
// the bound is generous, and never less than many times what the same request took in the same
// test before its load began; it stays below the server's 30 s deadlines.
inline constexpr double kAtOnceMs = 5000;
inline constexpr double kTimesTheBaseline = 20;
inline constexpr double kMostAtOnceMs = 20000;

// The bound for a request that took `baseline_ms` before the load.
inline double at_once_bound(double baseline_ms) {
  return std::clamp(kTimesTheBaseline * baseline_ms, kAtOnceMs, kMostAtOnceMs);
}

// The slowest of `times` runs of `request`, in milliseconds: a baseline taken before a load.
inline double slowest_of(int times, const std::function<void()>& request) {
  double slowest = 0;
  for (int i = 0; i < times; ++i) {
    auto t = Clock::now();
    request();
    slowest = std::max(slowest, ms_since(t));
  }
  return slowest;
}

// The lines of `text` (a log, say) that hold `needle`.
inline int lines_with(const std::string& text, const std::string& needle) {
  int n = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// ---- the DC of the load tests ----------------------------------------------------------------

inline std::string load_dc_script() { return DORVANE_SOURCE_DIR "/tests/load/load-dc"; }

// Runs a command through the shell; gives its exit status and standard output.
inline std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

// Reads the `export TESTDC_NAME='value'` lines that start-dc prints (POSIX single quotes).
inline std::map<std::string, std::string> parse_exports(const std::string& text) {
  std::map<std::string, std::string> vars;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("export ", 0) != 0) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value;
    bool quoted = false;
    for (size_t i = eq + 1; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\'')
        quoted = !quoted;
      else if (c == '\\' && !quoted && i + 1 < line.size())
        value.push_back(line[++i]);
      else
        value.push_back(c);
    }
    vars[line.substr(7, eq - 7)] = value;
  }
  return vars;
}

// Starts the load DC (or finds it running, well under a second then); false with the reason.
inline bool start_load_dc(dorvane::test::TestDc* dc, std::string* why) {
  const char* mode = std::getenv("DORVANE_LOAD_DC");
  if (mode != nullptr && std::string(mode) == "off") {
    *why = "DORVANE_LOAD_DC=off";
    return false;
  }
  if (dorvane::test::testdc() == nullptr) {
    *why = "the shared test DC is not running (TESTDC_* not set), so neither are the DC packages";
    return false;
  }
  if (::geteuid() != 0) {
    *why = "starting a DC needs root";
    return false;
  }
  auto [rc, out] = shell("bash '" + load_dc_script() + "' --env 2>/dev/null");
  auto v = parse_exports(out);
  if (rc != 0 || v["TESTDC_LDAPS_URL"].empty()) {
    *why = load_dc_script() + " --env failed (run it by hand to see why)";
    return false;
  }
  dc->ldap_url = v["TESTDC_LDAP_URL"];
  dc->ldaps_url = v["TESTDC_LDAPS_URL"];
  dc->ldapi_url = v["TESTDC_LDAPI_URL"];
  dc->bind_dn = v["TESTDC_BIND_DN"];
  dc->bind_password = v["TESTDC_BIND_PASSWORD"];
  dc->base_dn = v["TESTDC_BASE_DN"];
  dc->ip = v["TESTDC_IP"];
  dc->dir = v["TESTDC_DIR"];
  dc->smb_conf = v["TESTDC_SMB_CONF"];
  return true;
}

inline bool stop_load_dc() { return shell("bash '" + load_dc_script() + "' --stop >/dev/null 2>&1").first == 0; }

#define LOAD_REQUIRE_DC(var)                                           \
  ::dorvane::test::TestDc var;                                         \
  {                                                                    \
    std::string why_;                                                  \
    if (!::load::start_load_dc(&var, &why_)) GTEST_SKIP() << why_;     \
  }

// ---- the dorvane process from outside -------------------------------------------------------

inline std::string read_link(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// The pid of the dorvane process that runs in `dir` (RunningApp gives each its own directory).
inline pid_t pid_in_dir(const std::string& dir) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string proc = "/proc/" + name;
    if (read_link(proc + "/cwd") != dir) continue;
    std::string exe = read_link(proc + "/exe");
    if (exe.size() >= 8 && exe.compare(exe.size() - 8, 8, "/dorvane") == 0) {
      found = static_cast<pid_t>(std::stol(name));
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The open descriptors of a process, by what they are: its database files (the pool keeps up to
// 10 connections, each with the database, its WAL and its shared-memory file open), sockets, and
// everything else.
struct FdCensus {
  int database = 0;
  int sockets = 0;
  int other = 0;
  std::set<std::string> socket_inodes;
  int non_database() const { return sockets + other; }
};

inline FdCensus fd_census(pid_t pid) {
  FdCensus c;
  std::string base = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return c;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string target = read_link(base + "/" + e->d_name);
    if (target.rfind("socket:[", 0) == 0) {
      ++c.sockets;
      c.socket_inodes.insert(target.substr(8, target.size() - 9));
    } else if (target.find("/dorvane.db") != std::string::npos) {
      ++c.database;
    } else if (!target.empty()) {
      ++c.other;
    }
  }
  ::closedir(d);
  return c;
}

// /proc/net/tcp writes an IPv4 address as the hexadecimal of its 32 bits in host order.
inline std::string proc_net_ip(const std::string& dotted) {
  unsigned a, b, c, d;
  if (std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X", d, c, b, a);
  return buf;
}

// The TCP sockets of a process, from /proc/net/tcp: remote "ADDR:PORT" in its hex form and state
// ("0A" is listening).
struct TcpSocket {
  std::string remote;
  std::string state;
  std::string queues;  // "tx:rx" in hex; for a listener, rx is its queue of connections not yet accepted
};

inline std::vector<TcpSocket> tcp_sockets(pid_t pid) {
  FdCensus c = fd_census(pid);
  std::vector<TcpSocket> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    // Sockets that no process holds any more (TIME_WAIT) show inode 0 and are not ours. The
    // table is read in pieces while other connections come and go, so a line may come twice.
    if (c.socket_inodes.count(inode) && seen.insert(inode).second) out.push_back({remote, st, queues});
  }
  return out;
}

// The TCP connections that the process holds open to `ip` (any port, any state): the LDAP
// connections to that DC.
inline int connections_to(pid_t pid, const std::string& ip) {
  std::string want = proc_net_ip(ip) + ":";
  int n = 0;
  for (const auto& s : tcp_sockets(pid))
    if (s.remote.rfind(want, 0) == 0) ++n;
  return n;
}

// Every TCP socket of the process but its listener: HTTP clients and LDAP connections.
inline int connected_sockets(pid_t pid) {
  int n = 0;
  for (const auto& s : tcp_sockets(pid))
    if (s.state != "0A") ++n;
  return n;
}

// The process is at rest: every socket it holds is a listener with no connection waiting to be
// accepted (a client that went away may still sit in that queue, to be accepted and served
// later), so no HTTP client and no LDAP connection is open and none is about to be.
inline bool at_rest(pid_t pid) {
  FdCensus c = fd_census(pid);
  auto tcp = tcp_sockets(pid);
  if (static_cast<int>(tcp.size()) != c.sockets) return false;  // a socket not (yet) in the TCP table
  for (const auto& s : tcp) {
    if (s.state != "0A") return false;
    if (s.queues.substr(s.queues.find(':') + 1) != "00000000") return false;
  }
  return true;
}

// The listener has accepted every connection that reached it: none waits in its queue.
inline bool nothing_to_accept(pid_t pid) {
  for (const auto& s : tcp_sockets(pid))
    if (s.state == "0A" && s.queues.substr(s.queues.find(':') + 1) != "00000000") return false;
  return true;
}

// Polls `done` until it holds or the time is up; gives its last answer.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Starts the app allowed `descriptors` open descriptors (RLIMIT_NOFILE, which sets its connection
// cap); the test keeps its own limit. The app raises its soft limit to its hard one, so both are
// lowered, in a shell that then becomes the app (the same process).
inline std::unique_ptr<dorvane::test::RunningApp> start_with_descriptor_limit(
    rlim_t descriptors, std::map<std::string, std::optional<std::string>> env = {}) {
  char path[] = "/tmp/dorvane-limited-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  const std::string script = "#!/bin/sh\nulimit -S -n " + std::to_string(descriptors) + " && ulimit -H -n " +
                             std::to_string(descriptors) + " && exec '" + std::string(DORVANE_BINARY) + "' \"$@\"\n";
  EXPECT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::fchmod(fd, 0700);
  ::close(fd);
  auto app = std::make_unique<dorvane::test::RunningApp>(path, std::move(env));
  ::unlink(path);  // a restart (kill_and_restart) is not asked of a limited app
  return app;
}

// Makes the connection's close a reset (SO_LINGER with no time), as a client that vanishes does.
inline void reset_on_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// ---- pages ---------------------------------------------------------------------------------

// The text of the page's error alert, HTML entities left as they are; none without an alert.
inline std::optional<std::string> alert_text(const std::string& page) {
  const std::string open = "<div class=\"alert alert-danger\" role=\"alert\">";
  size_t at = page.find(open);
  if (at == std::string::npos) return std::nullopt;
  size_t start = page.find("</i>", at);
  size_t end = page.find("</div>", at);
  if (start == std::string::npos || end == std::string::npos || start > end) return page.substr(at);
  start += 4;
  while (start < end && page[start] == ' ') ++start;
  return page.substr(start, end - start);
}

inline int user_rows(const std::string& page) {
  int n = 0;
  for (size_t at = page.find("bi-person-circle"); at != std::string::npos; at = page.find("bi-person-circle", at + 1))
    ++n;
  return n;
}

// ---- concurrent clients ---------------------------------------------------------------------

// What one request of a load gave.
struct Outcome {
  double start_ms = 0;  // since the load began
  double end_ms = 0;
  int status = 0;  // 0: the connection closed or broke without an answer
  std::optional<std::string> alert;
  int rows = 0;
  bool body_ok = true;  // what the load's body check said (true without one)
};

inline std::string get_request(const std::string& path, const std::string& cookie) {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!cookie.empty()) r += "Cookie: session=" + cookie + "\r\n";
  return r + "\r\n";
}

// The POST of the user creation form at `path` (a server's /users/new) for user `name`.
inline std::string user_create_request(const std::string& path, const std::string& cookie, const std::string& name) {
  const std::string body = dorvane::test::form_body({{"username", name},
                                                     {"first_name", "Load"},
                                                     {"last_name", name},
                                                     {"email", ""},
                                                     {"password", "Correct-horse-1"}});
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session=" + cookie +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Sessions enough for `clients` clients that each keep one directory page under way (an
// administrator has at most kPagesPerAdministrator of them): `first`, then sessions of further
// administrators, added by the first one.
inline std::vector<std::string> sessions_for(dorvane::test::RunningApp& app, const std::string& first, int clients) {
  std::vector<std::string> cookies{first};
  const int per_administrator = static_cast<int>(dorvane::auth::kPagesPerAdministrator);
  while (static_cast<int>(cookies.size()) * per_administrator < clients) {
    const std::string name = "load" + std::to_string(cookies.size());
    const std::string password = "load-password-" + std::to_string(cookies.size());
    dorvane::test::http_post_form(
        app.port(), "/settings/admins/new",
        dorvane::test::form_body({{"username", name}, {"password", password}, {"confirm_password", password}}), first);
    cookies.push_back(app.sign_in(name, password));
  }
  return cookies;
}

// `clients` threads, each on one keep-alive connection (a new one when the server closes it),
// ask for `path` again and again until `stop` is set; gives every outcome.
class Load {
 public:
  // `pause`: how long each client waits between two requests; `body_check`: judges each answer's
  // body (into Outcome::body_ok).
  Load(uint16_t port, std::string path, std::string cookie, int clients,
       std::chrono::milliseconds pause = std::chrono::milliseconds(0),
       std::function<bool(const std::string&)> body_check = {})
      : Load(port, std::move(path), std::vector<std::string>{std::move(cookie)}, clients, pause, std::move(body_check)) {}
  // The clients take the sessions in turn: client i signs its requests with cookies[i % size].
  Load(uint16_t port, std::string path, const std::vector<std::string>& cookies, int clients,
       std::chrono::milliseconds pause = std::chrono::milliseconds(0),
       std::function<bool(const std::string&)> body_check = {})
      : port_(port), pause_(pause), body_check_(std::move(body_check)), begin_(Clock::now()) {
    for (int i = 0; i < clients; ++i) {
      std::string request = get_request(path, cookies[static_cast<std::size_t>(i) % cookies.size()]);
      threads_.emplace_back([this, request] { run(request); });
    }
  }
  ~Load() { finish(); }

  double elapsed_ms() const { return ms_since(begin_); }
  // Requests answered 200 without an error alert so far.
  int pages_whole() const { return whole_.load(); }

  // Stops the clients after their current request; gives all outcomes in the order they ended.
  std::vector<Outcome> finish() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    std::lock_guard lk(mu_);
    std::sort(outcomes_.begin(), outcomes_.end(), [](const Outcome& a, const Outcome& b) { return a.end_ms < b.end_ms; });
    return outcomes_;
  }

 private:
  void run(const std::string& request) {
    std::unique_ptr<dorvane::test::HttpConnection> conn;
    while (!stop_) {
      if (!conn) conn = std::make_unique<dorvane::test::HttpConnection>(port_);
      Outcome o;
      o.start_ms = elapsed_ms();
      dorvane::test::HttpAnswer a;
      if (conn->fd() >= 0 && conn->send_raw(request)) a = conn->read_answer();
      o.end_ms = elapsed_ms();
      if (a.closed || a.status == 0) {
        conn.reset();
      } else {
        o.status = a.status;
        o.alert = alert_text(a.body);
        o.rows = user_rows(a.body);
        if (body_check_) o.body_ok = body_check_(a.body);
        if (o.status == 200 && !o.alert) ++whole_;
        auto connection = a.header("connection");
        if (connection && *connection == "close") conn.reset();
      }
      {
        std::lock_guard lk(mu_);
        outcomes_.push_back(std::move(o));
      }
      if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    }
  }

  uint16_t port_;
  std::chrono::milliseconds pause_;
  std::function<bool(const std::string&)> body_check_;
  Clock::time_point begin_;
  std::atomic<bool> stop_{false};
  std::atomic<int> whole_{0};
  std::mutex mu_;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> threads_;
};

// ---- sign-in floods ------------------------------------------------------------------------

inline constexpr const char* kInvalidSignIn = "Invalid username or password";
inline constexpr const char* kSignInUnavailable = "Sign-in failed because of a server error. Please try again.";
inline constexpr const char* kSignInWaiting = "Too many failed sign-ins from this address. Try again in ";
inline constexpr const char* kSignInBusy = "Sign-in is busy. Try again in a moment.";
inline constexpr const char* kSignInShareTaken = "Too many sign-ins at once from this address. Try again in a moment.";

// A POST /login of the name and password, from the loopback address `from` (empty: the
// system's choice, 127.0.0.1).
inline dorvane::test::HttpRequest sign_in_request(const std::string& user, const std::string& password,
                                                  const std::string& from = "") {
  dorvane::test::HttpRequest r;
  r.method = "POST";
  r.path = "/login";
  r.form = true;
  r.body = dorvane::test::form_body({{"username", user}, {"password", password}});
  r.from = from;
  return r;
}

// `clients` threads post one sign-in request again and again, each time on a fresh connection,
// until stopped (or `per_client` times each), and count the answers by their message.
class SignInFlood {
 public:
  SignInFlood(uint16_t port, dorvane::test::HttpRequest request, int clients, int per_client = 100000)
      : port_(port), request_(std::move(request)) {
    for (int i = 0; i < clients; ++i)
      threads_.emplace_back([this, per_client] {
        for (int n = 0; n < per_client && !stop_; ++n) {
          auto a = dorvane::test::http(port_, request_);
          if (a.body.find(kInvalidSignIn) != std::string::npos)
            ++invalid_;
          else if (a.status == 503 && a.body.find(kSignInShareTaken) != std::string::npos &&
                   a.header("retry-after") == "1")
            ++unavailable_;
          else if (a.status == 429 && a.body.find(kSignInWaiting) != std::string::npos && a.header("retry-after"))
            ++waiting_;
          else if (a.status == 503 && a.body.find(kSignInBusy) != std::string::npos)
            ++busy_;
          else
            ++other_;
        }
      });
  }
  ~SignInFlood() { stop(); }
  SignInFlood(const SignInFlood&) = delete;
  SignInFlood& operator=(const SignInFlood&) = delete;

  // Asks the clients to stop after their current request, without waiting for them (several
  // floods are stopped together that way, not one after the other).
  void stop_soon() { stop_ = true; }
  // Stops the clients after their current request.
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  int invalid() const { return invalid_.load(); }
  // Refused past the address's share of sign-ins at once (503, to try again in a moment).
  int unavailable() const { return unavailable_.load(); }
  // Refused unchecked: the address waits after its failures (429).
  int waiting() const { return waiting_.load(); }
  // Refused because the password queue was full (503).
  int busy() const { return busy_.load(); }
  int other() const { return other_.load(); }

 private:
  uint16_t port_;
  dorvane::test::HttpRequest request_;
  std::atomic<bool> stop_{false};
  std::atomic<int> invalid_{0}, unavailable_{0}, waiting_{0}, busy_{0}, other_{0};
  std::vector<std::thread> threads_;
};

}  // namespace load
