// parse_cli and parse_port directly: the precedence rules and the environment variable.
#include <gtest/gtest.h>

#include "cli/cli.hpp"

using namespace dorvane::cli;

namespace {

std::string describe(const dorvane::Result<CliCommand>& r) {
  if (!r) return "error: " + r.error();
  if (std::holds_alternative<Help>(*r)) return "help";
  if (std::holds_alternative<Version>(*r)) return "version";
  return "run " + std::to_string(std::get<Run>(*r).port);
}

TEST(ParseCli, Table) {
  struct C {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string expect;
  };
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

}  // namespace
