#pragma once
// Child processes for tests: run a program with its own arguments, environment and working
// directory, and read what it writes.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dorvane::test {

struct ProcessSpec {
  std::vector<std::string> argv;            // argv[0] is the program path
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (none) over ours
  std::string cwd;                          // empty: ours
};

class Process {
 public:
  explicit Process(const ProcessSpec& spec);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads standard output until it holds `needle` or the time is up; true when found.
  bool wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout);
  // The same for standard error (which a child does not buffer).
  bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout);
  // Waits for the exit and collects the rest of both streams; gives the exit status
  // (128 + signal when killed), or none on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill(int sig);
  pid_t pid() const { return pid_; }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void pump(int timeout_ms);
  bool wait_for(const std::string& stream, const std::string& needle, std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

// Runs to completion (or kills after the time-out) and gives status, stdout and stderr.
struct RunResult {
  int status = -1;
  std::string out, err;
};
RunResult run_process(const ProcessSpec& spec, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A fresh empty directory under /tmp, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace dorvane::test
