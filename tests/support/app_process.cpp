/*
 * Runs the dorvane executable as a child process and lets a test drive it over HTTP, by signals
 * and through its database file. Starting builds an environment and an argument list, forks, and
 * polls the child's output file until the ready line appears; a port conflict leads to another
 * attempt. The process id is the shared state: it is positive only while there is a child not yet
 * reaped, and whichever method reaps the child resets it to -1. The directories outlive each
 * child, so a restart finds the same database and key.
 */
#include "support/app_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_client.hpp"
#include "support/loopback.hpp"

extern char** environ;

namespace dorvane::test {

namespace {

// A file that cannot be opened gives an empty string. The child may still be writing, so the text
// can end in the middle of a line.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kReadyLine = "Dorvane running on http://";

}  // namespace

RunningApp::RunningApp(std::string binary, std::map<std::string, std::optional<std::string>> env)
    : binary_(std::move(binary)), env_(std::move(env)) {
  start_with_retries();
}

bool RunningApp::start_with_retries() {
  // free_port() only says the port was free a moment ago; another test may take it first.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt empties the logs and picks a new port, so the error text examined next belongs
    // to this attempt alone.
    if (start(env_)) return true;
    bool port_taken = stderr_text().find("is already in use") != std::string::npos;
    // Any other failure would only repeat itself.
    if (!port_taken) break;
  }
  ADD_FAILURE() << "dorvane did not start in " << dir() << "\nstdout:\n" << stdout_text() << "\nstderr:\n"
                << stderr_text();
  return false;
}

bool RunningApp::kill_and_restart() {
  stop();  // SIGKILL: nothing in the process gets to finish
  return start_with_retries();
}

bool RunningApp::restart_after(const std::function<void()>& between) {
  stop();
  // stop() has already waited for the child's end, so the callback can move or change its files.
  between();
  return start_with_retries();
}

RunningApp::~RunningApp() { stop(); }

bool RunningApp::start(const std::map<std::string, std::optional<std::string>>& env) {
  stop();
  port_ = free_port();
  std::string out_path = logs_.file("stdout.log");
  std::string err_path = logs_.file("stderr.log");

  // Later steps win: the inherited environment, then the removals, then the test's own settings,
  // which can therefore bring back a removed variable.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The process's own settings (port, key, log filter) come from the test only.
  vars.erase("DORVANE_PORT");
  vars.erase("DORVANE_SECRET_KEY");
  vars.erase("DORVANE_LOG");
  vars.erase("DORVANE_LISTEN");
  vars.erase("DORVANE_TRUSTED_PROXIES");
  vars["NO_COLOR"] = "1";
  for (const auto& [k, v] : env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into env_strings, which must be complete by now: growing it would move
  // the strings.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {binary_, "--port", std::to_string(port_)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The copies made by dup2 do not inherit O_CLOEXEC, so the child keeps its output open while the
  // original descriptors close on exec.
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0 || err_fd < 0) {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    return false;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // The executable is looked up after this change of directory, so a relative path would be
    // resolved from the temp directory.
    if (::chdir(dir().c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  if (pid_ < 0) return false;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (stdout_text().find(kReadyLine) != std::string::npos) return true;
    int status;
    // WNOHANG gives 0 while the child runs. A match means it exited before it was ready and is now
    // reaped, so its id must not be signalled again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return false;
}

// Harmless when nothing runs. The blocking wait reaps the child, so its port and files are
// released on return.
void RunningApp::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::optional<int> RunningApp::signal_and_wait(int signal, std::chrono::milliseconds within) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // An exit with status 0 gives 0; an end by SIGTERM (15) gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return std::nullopt;
}

bool RunningApp::running() {
  if (pid_ <= 0) return false;
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string RunningApp::stdout_text() { return read_file(logs_.file("stdout.log")); }
std::string RunningApp::stderr_text() { return read_file(logs_.file("stderr.log")); }

std::string RunningApp::sign_in(const std::string& user, const std::string& password) {
  // Set-up only creates an account while there is none; otherwise it just redirects.
  auto setup = http_post_form(port_, "/setup",
                              form_body({{"username", user}, {"password", password}, {"confirm_password", password}}));
  if (setup.status != 303) {
    ADD_FAILURE() << "POST /setup answered " << setup.status << ": " << setup.body;
    return {};
  }
  auto login = http_post_form(port_, "/login", form_body({{"username", user}, {"password", password}}));
  auto cookie = login.header("set-cookie");
  const std::string prefix = "session=";
  if (login.status != 303 || !cookie || cookie->rfind(prefix, 0) != 0) {
    ADD_FAILURE() << "signing in as " << user << " failed: " << login.status << " " << login.body;
    return {};
  }
  // For "session=abc; Path=/" the semicolon is at 11 and the prefix is 8 long, which leaves the 3
  // characters "abc". With no semicolon the count is huge and substr takes the rest.
  return cookie->substr(prefix.size(), cookie->find(';') - prefix.size());
}

std::vector<std::vector<std::optional<std::string>>> RunningApp::query(const std::string& sql) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  sqlite3* db = nullptr;
  // Without the create flag a missing database is an error, not a new empty file.
  if (sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_path() << ": " << (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return rows;
  }
  // The app may hold a lock on the same file, so wait up to ten seconds for it.
  sqlite3_busy_timeout(db, 10000);
  const char* rest = sql.c_str();
  while (rest && *rest) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, rest, -1, &stmt, &tail) != SQLITE_OK) {
      ADD_FAILURE() << "SQL error in `" << rest << "`: " << sqlite3_errmsg(db);
      break;
    }
    rest = tail;
    if (!stmt) continue;  // only white space or a comment was left
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::optional<std::string>> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          bool blob = sqlite3_column_type(stmt, c) == SQLITE_BLOB;
          const void* p = blob ? sqlite3_column_blob(stmt, c) : static_cast<const void*>(sqlite3_column_text(stmt, c));
          // The size is asked for after the text, because fetching the text may convert the value
          // and change its length.
          int n = sqlite3_column_bytes(stmt, c);
          row.emplace_back(std::string(p ? static_cast<const char*>(p) : "", static_cast<size_t>(n)));
        }
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << "SQL error: " << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    // An error ends the run: later statements are skipped and the rows gathered so far are
    // returned.
    if (rc != SQLITE_DONE) break;
  }
  sqlite3_close(db);
  return rows;
}

}  // namespace dorvane::test
