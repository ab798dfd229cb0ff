#pragma once
// The command line: dorvane [-p|--port <PORT>] [-l|--listen <ADDR>] [-V|--version] [-h|--help],
// and DORVANE_PORT and DORVANE_LISTEN.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace dorvane::cli {

inline constexpr uint16_t kDefaultPort = 3000;
inline constexpr std::string_view kDefaultListen = "0.0.0.0";

inline constexpr std::string_view kUsage =
    "Dorvane \xE2\x80\x94 a web GUI for Samba Active Directory domain controllers\n"
    "\n"
    "Usage: dorvane [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -p, --port <PORT>    Port to listen on [default: 3000, or $DORVANE_PORT]\n"
    "  -l, --listen <ADDR>  Address to listen on, IPv4 or IPv6 [default: 0.0.0.0, or $DORVANE_LISTEN]\n"
    "  -V, --version        Print the version\n"
    "  -h, --help           Print this help\n"
    "\n"
    "The SQLite database (dorvane.db) is created in the working directory.";

struct Help {};
struct Version {};
struct Run {
  uint16_t port;
  std::string address = std::string(kDefaultListen);  // IPv6 without brackets
};
using CliCommand = std::variant<Help, Version, Run>;

// `env_port` is DORVANE_PORT's value, `env_listen` DORVANE_LISTEN's, none when unset or not
// valid text; each is used when its option is not given. Pure.
Result<CliCommand> parse_cli(const std::vector<std::string>& args, const std::optional<std::string>& env_port,
                             const std::optional<std::string>& env_listen = std::nullopt);

// Reads an address to listen on: IPv4, or IPv6 bare or in brackets; gives it without brackets.
Result<std::string> parse_listen_address(std::string_view text, std::string_view source);

// "address:port" as a URL writes it: an IPv6 address in brackets.
std::string host_and_port(const std::string& address, uint16_t port);

// Reads a port (1-65535) from the text; `source` names it in the message. Pure.
Result<uint16_t> parse_port(std::string_view text, std::string_view source);

}  // namespace dorvane::cli
