// parse_cli and parse_port directly: the precedence rules and the environment variable.
#include <gtest/gtest.h>

#include "cli/cli.hpp"

using namespace dorvane::cli;

namespace {

std::string describe(const dorvane::Result<CliCommand>& r) {
  if (!r) return "error: " + r.error();
  if (std::holds_alternative<Help>(*r)) return "help";
  if (std::holds_alternative<Version>(*r)) return "version";
  const Run& run = std::get<Run>(*r);
  return "run " + std::to_string(run.port) + (run.address == "0.0.0.0" ? "" : " on " + run.address);
}

TEST(ParseCli, Table) {
  struct C {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string expect;
  };
  // 1 and 65535 are the ends of the accepted range. Leading zeros do not count against a number,
  // so "0065535" is 65535, while twenty nines exceed even 64 bits and must give an error, not wrap
  // round to some port. Options are case-sensitive: -P is unknown.
  const std::vector<C> cases = {
      {{}, std::nullopt, "run 3000"},
      {{}, "", "run 3000"},
      {{}, " 8080 ", "run 8080"},
      {{}, "+80", "run 80"},
      {{}, "8080x", "error: DORVANE_PORT: '8080x' is not a port number"},
      {{"--port", "8080"}, "1", "run 8080"},
      {{"-p", "65535"}, std::nullopt, "run 65535"},
      {{"-p", "1"}, std::nullopt, "run 1"},
      {{"-p", "0065535"}, std::nullopt, "run 65535"},
      {{"-p", "99999999999999999999"}, std::nullopt, "error: --port: '99999999999999999999' is not a port number"},
      {{"-h", "-V"}, std::nullopt, "help"},
      {{"x", "y", "-V"}, std::nullopt, "version"},
      {{"--port=8080", "junk"}, std::nullopt, "run 8080"},
      {{"--portx"}, std::nullopt, "error: unknown argument '--portx'"},
      {{"-P", "80"}, std::nullopt, "error: unknown argument '-P'"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_cli(c.args, c.env)), c.expect);
}

// The listen address: -l, --listen, --listen= or DORVANE_LISTEN, beside the port in any order.
TEST(ParseCli, ListenAddress) {
  struct C {
    std::vector<std::string> args;
    std::optional<std::string> env_port, env_listen;
    std::string expect;
  };
  // Brackets are taken off an IPv6 address and refused around an IPv4 one. Host names and an
  // address with a port are refused too. A blank variable counts as unset, and a bad one goes
  // unnoticed when the command line names an address. The error for -l uses the long name,
  // --listen.
  const std::vector<C> cases = {
      {{}, std::nullopt, std::nullopt, "run 3000"},
      {{}, std::nullopt, " ", "run 3000"},
      {{"-l", "127.0.0.1"}, std::nullopt, std::nullopt, "run 3000 on 127.0.0.1"},
      {{"--listen", "::1"}, std::nullopt, std::nullopt, "run 3000 on ::1"},
      {{"--listen=[::1]"}, std::nullopt, std::nullopt, "run 3000 on ::1"},
      {{"--listen=[fe80::1]", "-p", "8080"}, std::nullopt, std::nullopt, "run 8080 on fe80::1"},
      {{"-p", "8080", "-l", "127.0.0.2"}, std::nullopt, "10.0.0.1", "run 8080 on 127.0.0.2"},
      {{}, "8081", "127.0.0.3", "run 8081 on 127.0.0.3"},
      {{"-l", "127.0.0.1"}, "8082", std::nullopt, "run 8082 on 127.0.0.1"},
      {{"-p", "8083"}, std::nullopt, "[::1]", "run 8083 on ::1"},
      {{"-l"}, std::nullopt, std::nullopt, "error: --listen needs an address"},
      {{"-l", "localhost"}, std::nullopt, std::nullopt, "error: --listen: 'localhost' is not an IPv4 or IPv6 address"},
      {{"--listen=127.0.0.1:80"}, std::nullopt, std::nullopt,
       "error: --listen: '127.0.0.1:80' is not an IPv4 or IPv6 address"},
      {{"-l", "[127.0.0.1]"}, std::nullopt, std::nullopt, "error: --listen: '[127.0.0.1]' is not an IPv4 or IPv6 address"},
      {{}, std::nullopt, "nowhere", "error: DORVANE_LISTEN: 'nowhere' is not an IPv4 or IPv6 address"},
      {{"-l", "127.0.0.1"}, std::nullopt, "nowhere", "run 3000 on 127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_cli(c.args, c.env_port, c.env_listen)), c.expect);
  EXPECT_EQ(host_and_port("127.0.0.1", 3000), "127.0.0.1:3000");
  // The brackets that parsing removed come back here; in "::1:3000" the port could not be told
  // from the address.
  EXPECT_EQ(host_and_port("::1", 3000), "[::1]:3000");
}

}  // namespace
