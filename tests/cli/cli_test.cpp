// The command line against the built executable: what it prints, where, and its exit status.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "cli/cli.hpp"
#include "support/http_client.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"

using namespace dorvane::test;
using dorvane::cli::kUsage;

namespace {

// Runs the built executable as a child process and compares its standard output, standard error
// and exit status with the expected text. Command lines that end at once go through run_process,
// which gives all three together. Those that start a server use Process: the test waits for the
// running line, probes the port where that matters, then kills the child. Runs get a fresh
// TempDir, so the database that a start creates can be looked for there and none is left over from
// another run.
const std::string kPrintedUsage = std::string(kUsage) + "\n";

// The whole standard error of a rejected command line: message, blank line, usage. Cases compare
// it in full, so any extra output fails them.
std::string arg_error(const std::string& message) { return "Dorvane: " + message + "\n\n" + kPrintedUsage; }

// In the rows below only one of out and err has text: help and version go to out with status 0,
// rejected arguments to err with status 2.
struct ExitCase {
  std::vector<std::string> args;
  std::optional<std::string> env_port;
  std::string out, err;
  int status;
};

TEST(Cli, UsageTextIsLaidOutAsPrinted) {
  std::string u(kUsage);
  // The em dash takes three bytes in UTF-8, so the prefix is 8 bytes for the name and its space,
  // plus 3.
  EXPECT_EQ(u.substr(0, 3 + 8), "Dorvane \xE2\x80\x94");
  // The newline is added when the usage is printed; one here as well would leave a blank line at
  // the end.
  EXPECT_NE(u.back(), '\n');
  // Option descriptions start in column 24.
  EXPECT_NE(u.find("\n  -p, --port <PORT>    Port"), std::string::npos);
  EXPECT_EQ(std::string("  -p, --port <PORT>    ").size(), 23u);
}

TEST(Cli, ArgumentsThatEndAtOnce) {
  // Help wins over version, and both win over bad arguments or a bad variable, wherever they
  // stand. White space is trimmed from the variable (" 0 " is read as 0) but not from an argument
  // (" 80" is refused). One plus sign is accepted, two are not. "00" and "+0" are read as numbers
  // first, so their message shows 0 and not the text typed.
  const std::vector<ExitCase> cases = {
      {{"-V", "-h"}, std::nullopt, kPrintedUsage, "", 0},
      {{"bogus", "--help"}, std::nullopt, kPrintedUsage, "", 0},
      {{"bogus", "-V"}, std::nullopt, "Dorvane 0.3.1\n", "", 0},
      {{"--version"}, "junk", "Dorvane 0.3.1\n", "", 0},
      {{"-p", "x", "-h"}, std::nullopt, kPrintedUsage, "", 0},
      {{}, "8080x", "", arg_error("DORVANE_PORT: '8080x' is not a port number"), 2},
      {{}, " 0 ", "", arg_error("DORVANE_PORT: 0 is not a usable port"), 2},
      {{"--port"}, std::nullopt, "", arg_error("--port needs a port number"), 2},
      {{"-p", "65536"}, std::nullopt, "", arg_error("--port: '65536' is not a port number"), 2},
      {{"--port=0"}, std::nullopt, "", arg_error("--port: 0 is not a usable port"), 2},
      {{"-p", "00"}, std::nullopt, "", arg_error("--port: 0 is not a usable port"), 2},
      {{"-p", "+0"}, std::nullopt, "", arg_error("--port: 0 is not a usable port"), 2},
      {{"-p", " 80"}, std::nullopt, "", arg_error("--port: ' 80' is not a port number"), 2},
      {{"-p", "-1"}, std::nullopt, "", arg_error("--port: '-1' is not a port number"), 2},
      {{"-p", "++80"}, std::nullopt, "", arg_error("--port: '++80' is not a port number"), 2},
      {{"--port=abc"}, std::nullopt, "", arg_error("--port: 'abc' is not a port number"), 2},
      {{"--port="}, std::nullopt, "", arg_error("--port: '' is not a port number"), 2},
      {{"8080"}, std::nullopt, "", arg_error("unknown argument '8080'"), 2},
      {{"-p8080"}, std::nullopt, "", arg_error("unknown argument '-p8080'"), 2},
  };
  for (const auto& c : cases) {
    // Brackets keep the arguments apart and make blanks visible: -p followed by " 80" shows as
    // "[-p][ 80]".
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label + " DORVANE_PORT=" + c.env_port.value_or("(unset)"));
    TempDir dir;
    ProcessSpec spec{{DORVANE_BINARY}, {{"DORVANE_PORT", c.env_port}}, dir.path()};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    auto r = run_process(spec);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Nothing is opened before the command line is accepted.
    EXPECT_FALSE(std::filesystem::exists(dir.file("dorvane.db")));
  }
}

// Each row has the placeholder in one place only, so the port in the running line proves which
// source was used.
struct RunCase {
  std::vector<std::string> args;  // "{P}" stands for the free port
  std::optional<std::string> env_port;
};

// Replaces the first placeholder only and returns text without one unchanged. With port 8080,
// "--port=--port={P}" becomes "--port=--port=8080".
std::string fill(std::string s, uint16_t port) {
  auto pos = s.find("{P}");
  if (pos != std::string::npos) s.replace(pos, 3, std::to_string(port));
  return s;
}

TEST(Cli, ArgumentsThatStartTheServer) {
  // The command line wins over the variable, which is then not even an error when it holds "junk".
  // A repeated "--port=" prefix is accepted, and so is an unknown argument once a port has been
  // given.
  const std::vector<RunCase> cases = {
      {{}, " \t{P}\n"},
      {{}, "\xE2\x80\x83{P}\xE2\x80\x83"},  // Unicode white space around it
      {{"--port", "{P}"}, "junk"},
      {{"-p", "+{P}"}, std::nullopt},
      {{"--port={P}"}, "1"},
      {{"--port=--port={P}"}, std::nullopt},
      {{"--port", "{P}", "--unknown"}, std::nullopt},
  };
  for (const auto& c : cases) {
    uint16_t port = free_port();
    std::vector<std::string> args{DORVANE_BINARY};
    for (const auto& a : c.args) args.push_back(fill(a, port));
    // An unset variable has to stay nullopt: an empty string would be a different case.
    std::optional<std::string> env = c.env_port ? std::optional<std::string>(fill(*c.env_port, port)) : std::nullopt;
    // args[0] is the executable, so a size of 1 means that the port comes from the variable.
    SCOPED_TRACE(args.size() > 1 ? args[1] : "DORVANE_PORT");
    TempDir dir;
    Process p({args, {{"DORVANE_PORT", env}, {"NO_COLOR", "1"}}, dir.path()});
    std::string line = "Dorvane running on http://0.0.0.0:" + std::to_string(port) + "\n";
    // The request below needs a listening server, so the test goes no further until the line has
    // come.
    ASSERT_TRUE(p.wait_for_stdout(line, std::chrono::seconds(10))) << p.out() << p.err();
    // The running line is the first thing on standard output.
    EXPECT_EQ(p.out().substr(0, line.size()), line);
    EXPECT_EQ(http_get(port, "/nowhere").status, 404);
    EXPECT_TRUE(std::filesystem::exists(dir.file("dorvane.db")));
    p.kill(SIGKILL);
  }
}

// The running line names the address listened on, an IPv6 one in brackets; the default stays
// every IPv4 address.
TEST(Cli, TheListenAddressIsTheOneNamed) {
  // shown and connect differ for IPv6: a URL needs the brackets, a socket address does not have
  // them.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env_listen;
    std::string shown;     // in the running line
    std::string connect;   // where a client reaches it
  };
  const std::vector<Case> cases = {
      {{"-l", "127.0.0.1"}, std::nullopt, "127.0.0.1", "127.0.0.1"},
      {{}, "127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {{"--listen=[::1]"}, std::nullopt, "[::1]", "::1"},
  };
  for (const auto& c : cases) {
    uint16_t port = free_port();
    std::vector<std::string> args{DORVANE_BINARY, "--port", std::to_string(port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.shown);
    TempDir dir;
    Process p({args, {{"DORVANE_LISTEN", c.env_listen}, {"NO_COLOR", "1"}}, dir.path()});
    std::string line = "Dorvane running on http://" + c.shown + ":" + std::to_string(port) + "\n";
    bool started = p.wait_for_stdout(line, std::chrono::seconds(10));
    // Only the ::1 row is excused, and only with the program's own message about that address. Any
    // other failed start reaches the assertion below.
    if (!started && c.connect == "::1" && p.err().find("could not listen on [::1]") != std::string::npos) {
      p.kill(SIGKILL);
      continue;  // no IPv6 loopback on this machine
    }
    ASSERT_TRUE(started) << p.out() << p.err();
    if (c.connect == "127.0.0.1") {
      EXPECT_EQ(http_get(port, "/nowhere").status, 404);
      // Not on the machine's other addresses.
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in other{};
      other.sin_family = AF_INET;
      other.sin_port = htons(port);
      inet_pton(AF_INET, "127.0.0.2", &other.sin_addr);
      EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
      close(fd);
    }
    p.kill(SIGKILL);
  }
}

TEST(Cli, DefaultPortIs3000) {
  // Only when nothing else holds 3000 on this machine.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3000);
  int one = 1;
  // Without this, connections of an earlier server that linger in TIME_WAIT would make the port
  // look taken.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool free3000 = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // The probe has to let go of the port before the child can bind it.
  close(fd);
  if (!free3000) GTEST_SKIP() << "port 3000 is in use here";
  // Unset, empty and blank all count as no port given.
  for (std::optional<std::string> env : {std::optional<std::string>(), std::optional<std::string>(""),
                                         std::optional<std::string>("   ")}) {
    TempDir dir;
    Process p({{DORVANE_BINARY}, {{"DORVANE_PORT", env}}, dir.path()});
    EXPECT_TRUE(p.wait_for_stdout("Dorvane running on http://0.0.0.0:3000\n", std::chrono::seconds(10))) << p.err();
    p.kill(SIGKILL);
    // Each round uses port 3000 again, so the old process must be gone before the next one starts.
    p.wait(std::chrono::seconds(5));
  }
}

TEST(Cli, PortInUse) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Zero lets the kernel pick a free port; getsockname then reads back which one it was, in
  // network byte order.
  addr.sin_port = 0;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));
  TempDir dir;
  auto r = run_process({{DORVANE_BINARY, "--port", port}, {}, dir.path()});
  // Closed only after the run, since the port must stay taken while the child tries it.
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Dorvane cannot start: port " + port +
                       " is already in use.\nAnother copy of Dorvane may already be running.\n"
                       "Run on a different port with --port <PORT>, or set DORVANE_PORT.\n");
  EXPECT_EQ(r.out, "");
}

TEST(Cli, PrivilegedPortWithoutPrivileges) {
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  TempDir dir;
  // The child runs as user 65534, not as the owner of this directory. Opening it to all keeps
  // directory permissions from being what stops the start.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  auto r = run_process({{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         "--inh-caps=-all", DORVANE_BINARY, "--port", "80"},
                        {{"NO_COLOR", "1"}},
                        dir.path()});
  // Status 127, or setpriv named in the error text, is taken to mean that the change of user
  // failed, which says nothing about the port.
  if (r.status == 127 || r.err.find("setpriv") != std::string::npos) GTEST_SKIP() << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Dorvane cannot start: not allowed to listen on port 80.\n"
            "Ports below 1024 need extra privileges; pick a higher port with --port <PORT>.\n");
}

TEST(Cli, UnopenableDatabaseIsAFatalStartUpFailure) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("dorvane.db"));  // a directory where the file should be
  auto r = run_process({{DORVANE_BINARY, "--port", std::to_string(free_port())}, {}, dir.path()});
  // Status 101 sets this apart from rejected arguments (2) and from a port that cannot be had (1).
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.err.find("Failed to connect to database: "), std::string::npos) << r.err;
}

TEST(Cli, LogFilterThatCannotBeReadIsWarnedAbout) {
  uint16_t port = free_port();
  TempDir dir;
  Process p({{DORVANE_BINARY, "--port", std::to_string(port)}, {{"DORVANE_LOG", "Dorvane::ldap=loud"}}, dir.path()});
  // A bad filter must not stop the start, so the running line is still required.
  ASSERT_TRUE(p.wait_for_stdout("Dorvane running on", std::chrono::seconds(10)));
  p.kill(SIGKILL);
  p.wait(std::chrono::seconds(5));
  // The test sets no order between the warning and the running line, so it looks once the process
  // has ended.
  EXPECT_NE(p.err().find("DORVANE_LOG"), std::string::npos) << p.err();
}

}  // namespace
