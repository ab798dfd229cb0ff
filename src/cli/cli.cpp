#include "cli/cli.hpp"

#include "util/text.hpp"

namespace dorvane::cli {

Result<uint16_t> parse_port(std::string_view text, std::string_view source) {
  auto not_a_port = [&] { return fail(std::string(source) + ": '" + std::string(text) + "' is not a port number"); };
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return not_a_port();
  uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return not_a_port();
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return not_a_port();
  }
  if (v == 0) return fail(std::string(source) + ": 0 is not a usable port");
  return static_cast<uint16_t>(v);
}

Result<CliCommand> parse_cli(const std::vector<std::string>& args, const std::optional<std::string>& env_port) {
  for (const auto& a : args)
    if (a == "--help" || a == "-h") return CliCommand{Help{}};
  for (const auto& a : args)
    if (a == "--version" || a == "-V") return CliCommand{Version{}};

  if (args.empty()) {
    if (!env_port) return CliCommand{Run{kDefaultPort}};
    std::string trimmed = trim_unicode(*env_port);
    if (trimmed.empty()) return CliCommand{Run{kDefaultPort}};
    auto p = parse_port(trimmed, "DORVANE_PORT");
    if (!p) return std::move(p).take_error();
    return CliCommand{Run{*p}};
  }

  const std::string& first = args[0];
  if (first == "-p" || first == "--port") {
    if (args.size() < 2) return fail("--port needs a port number");
    auto p = parse_port(args[1], "--port");
    if (!p) return std::move(p).take_error();
    return CliCommand{Run{*p}};
  }
  constexpr std::string_view kPrefix = "--port=";
  if (first.size() >= kPrefix.size() && std::string_view(first).substr(0, kPrefix.size()) == kPrefix) {
    std::string_view rest = first;
    while (rest.substr(0, kPrefix.size()) == kPrefix) rest.remove_prefix(kPrefix.size());
    auto p = parse_port(rest, "--port");
    if (!p) return std::move(p).take_error();
    return CliCommand{Run{*p}};
  }
  return fail("unknown argument '" + first + "'");
}

}  // namespace dorvane::cli
