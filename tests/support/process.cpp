/*
 * Runs child processes for tests and collects their output. The constructor forks with stdout and
 * stderr on pipes, and pump moves what arrives into out_ and err_. Waiting for a text and waiting
 * for the exit both go through pump, so the child does not block on a full pipe meanwhile. Once
 * wait has recorded the status, neither kill nor the destructor signals the pid.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

extern char** environ;

namespace dorvane::test {

Process::Process(const ProcessSpec& spec) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of the started program; the copies dup2 makes do not
  // carry the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  // Build the environment: ours, with the caller's variables set or removed on top.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : spec.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These pointers lead into env_strings and args, which must not change before execve. Building
  // them ahead of fork spares the child any allocation.
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) _exit(127);
    // execve does not search PATH, so argv[0] has to be a path.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, its reads would not come to an end of stream.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Process::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int nfds = 0;
  pollfd active[2];
  for (auto& f : fds)
    if (f.fd >= 0) active[nfds++] = f;
  // With both streams ended there is nothing to poll; the short sleep keeps the loop in wait from
  // spinning.
  if (nfds == 0) {
    if (timeout_ms > 0) usleep(static_cast<useconds_t>(std::min(timeout_ms, 20)) * 1000);
    return;
  }
  if (poll(active, static_cast<nfds_t>(nfds), timeout_ms) <= 0) return;
  for (int i = 0; i < nfds; ++i) {
    // A hang-up is read too: read gives what is left first, then 0, which closes the descriptor.
    if (!(active[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[8192];
    ssize_t n = read(active[i].fd, buf, sizeof buf);
    bool is_out = active[i].fd == out_fd_;
    if (n <= 0) {
      close(active[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    } else {
      (is_out ? out_ : err_).append(buf, static_cast<size_t>(n));
    }
  }
}

bool Process::wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_for(out_, needle, timeout);
}

bool Process::wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_for(err_, needle, timeout);
}

// The stream is out_ or err_ by reference, so it grows as pump runs. Text that came before the
// call matches as well.
bool Process::wait_for(const std::string& stream, const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (stream.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    pump(static_cast<int>(std::min<long>(left.count(), 100)));
  }
  return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      while (out_fd_ >= 0 || err_fd_ >= 0) pump(100);
      // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    pump(20);
  }
}

void Process::kill(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

RunResult run_process(const ProcessSpec& spec, std::chrono::milliseconds timeout) {
  Process p(spec);
  RunResult r;
  auto st = p.wait(timeout);
  if (!st) {
    p.kill(SIGKILL);
    // Reaps the killed child and collects its last output; -1 is left for one that does not end
    // even then.
    st = p.wait(std::chrono::seconds(5));
  }
  r.status = st.value_or(-1);
  r.out = p.out();
  r.err = p.err();
  return r;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/dorvane-test-XXXXXX";
  path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace dorvane::test
