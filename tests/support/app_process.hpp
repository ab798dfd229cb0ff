#pragma once
// A dorvane process in a fresh temp dir on a free port, killed at the end.
//
// The process runs the built executable with its working directory in a new empty directory
// (so its dorvane.db and dorvane.key are its own), listens on a port that was free when it
// started (a port taken in the meantime is retried with another), and writes its standard
// output and error to files outside that directory, so a chatty process never blocks on a
// full pipe. A start that fails is reported as a test failure with what the process wrote.
#include <sys/types.h>

#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace dorvane::test {

class RunningApp {
 public:
  // `env` sets (value) or unsets (none) variables over the test's own environment.
#ifdef DORVANE_BINARY
  // The test executables know where the build put dorvane; the shared support library
  // does not, so this one constructor is compiled in each test.
  explicit RunningApp(std::map<std::string, std::optional<std::string>> env = {})
      : RunningApp(DORVANE_BINARY, std::move(env)) {}
#endif
  RunningApp(std::string binary, std::map<std::string, std::optional<std::string>> env);
  ~RunningApp();
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }
  std::string db_path() const { return dir_.file("dorvane.db"); }
  // True while the process has started and not exited.
  bool running();

  // Creates the first administrator when none exists (POST /setup), then signs in; gives the
  // raw session token for the Cookie header (empty, with a test failure, when sign-in fails).
  std::string sign_in(const std::string& user = "admin", const std::string& password = "correct-horse-1");

  // Runs SQL on the app's dorvane.db (sqlite3 C API, own connection) and gives rows as text;
  // NULL is none. Several statements separated by ";" run in order; the rows of all of them
  // are given. An SQL error is a test failure.
  std::vector<std::vector<std::optional<std::string>>> query(const std::string& sql);

  // Kills the process with SIGKILL, as a crash would, and starts it again in the same
  // directory (its database and key) with the same environment, on a fresh port. False, with
  // a test failure, when the new process does not start.
  bool kill_and_restart();
  // The same, running `between` while no process runs (to move its directory elsewhere, say).
  bool restart_after(const std::function<void()>& between);

  // Sends `signal` and waits up to `within` for the process to end; gives its exit status (128
  // and the signal's number when a signal ended it), or none when it is still running then (it
  // is then killed).
  std::optional<int> signal_and_wait(int signal, std::chrono::milliseconds within);

  std::string stdout_text();  // what the process has written so far
  std::string stderr_text();

 private:
  bool start(const std::map<std::string, std::optional<std::string>>& env);
  bool start_with_retries();
  void stop();

  std::string binary_;
  std::map<std::string, std::optional<std::string>> env_;
  TempDir dir_;
  TempDir logs_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace dorvane::test
