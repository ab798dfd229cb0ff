#pragma once
// The command line: dorvane [-p|--port <PORT>] [-V|--version] [-h|--help], and DORVANE_PORT.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace dorvane::cli {

inline constexpr uint16_t kDefaultPort = 3000;

inline constexpr std::string_view kUsage =
    "Dorvane \xE2\x80\x94 a web GUI for Samba Active Directory domain controllers\n"
    "\n"
    "Usage: dorvane [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -p, --port <PORT>    Port to listen on [default: 3000, or $DORVANE_PORT]\n"
    "  -V, --version        Print the version\n"
    "  -h, --help           Print this help\n"
    "\n"
    "The SQLite database (dorvane.db) is created in the working directory.";

struct Help {};
struct Version {};
struct Run {
  uint16_t port;
};
using CliCommand = std::variant<Help, Version, Run>;

// `env_port` is DORVANE_PORT's value, none when unset or not valid text. Pure.
Result<CliCommand> parse_cli(const std::vector<std::string>& args, const std::optional<std::string>& env_port);

// Reads a port (1-65535) from the text; `source` names it in the message. Pure.
Result<uint16_t> parse_port(std::string_view text, std::string_view source);

}  // namespace dorvane::cli
