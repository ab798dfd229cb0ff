/*
 * Turns the arguments and the two environment values into one command, or into an error that names
 * where the bad value came from. Help and version are looked for first, then the options are read
 * left to right, then the environment fills what they left open, and the defaults come last. Both
 * sources go through the same parsers, so a port or an address meets the same rules wherever it is
 * given.
 */
#include "cli/cli.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "util/text.hpp"

namespace dorvane::cli {

Result<uint16_t> parse_port(std::string_view text, std::string_view source) {
  auto not_a_port = [&] { return fail(std::string(source) + ": '" + std::string(text) + "' is not a port number"); };
  std::string_view digits = text;
  // One plus sign is accepted: "+80" is 80, while "+" alone and "++80" are refused.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return not_a_port();
  uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return not_a_port();
    // The bound is tested after each digit, so v is at most 65535 here and the result at most
    // 655359, which fits 32 bits however long the text is. Leading zeros pass: "0080" is 80.
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return not_a_port();
  }
  if (v == 0) return fail(std::string(source) + ": 0 is not a usable port");
  return static_cast<uint16_t>(v);
}

Result<std::string> parse_listen_address(std::string_view text, std::string_view source) {
  std::string_view bare = text;
  bool bracketed = bare.size() >= 2 && bare.front() == '[' && bare.back() == ']';
  if (bracketed) bare = bare.substr(1, bare.size() - 2);
  std::string address(bare);
  unsigned char buf[sizeof(in6_addr)];
  bool v4 = !bracketed && ::inet_pton(AF_INET, address.c_str(), buf) == 1;
  bool v6 = !v4 && ::inet_pton(AF_INET6, address.c_str(), buf) == 1;
  if (!v4 && !v6) return fail(std::string(source) + ": '" + std::string(text) + "' is not an IPv4 or IPv6 address");
  return address;
}

std::string host_and_port(const std::string& address, uint16_t port) {
  bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

namespace {

// The option's value when `arg` is "--name=value" (the prefix given once or more, as --port
// always took it).
std::optional<std::string_view> joined_value(std::string_view arg, std::string_view prefix, bool repeated) {
  if (arg.substr(0, prefix.size()) != prefix) return std::nullopt;
  // With `repeated`, "--port=--port=80" gives "80"; without it a second prefix stays in the value
  // for the parser to refuse.
  arg.remove_prefix(prefix.size());
  while (repeated && arg.substr(0, prefix.size()) == prefix) arg.remove_prefix(prefix.size());
  return arg;
}

}  // namespace

Result<CliCommand> parse_cli(const std::vector<std::string>& args, const std::optional<std::string>& env_port,
                             const std::optional<std::string>& env_listen) {
  // These scans see option values too, so "--port -h" asks for help, and a bad argument earlier in
  // the line does not stop them.
  for (const auto& a : args)
    if (a == "--help" || a == "-h") return CliCommand{Help{}};
  for (const auto& a : args)
    if (a == "--version" || a == "-V") return CliCommand{Version{}};

  std::optional<uint16_t> port;
  std::optional<std::string> address;
  // The options in any order; past them, an argument that is none ends the reading (and is an
  // error only when it comes first).
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-p" || a == "--port") {
      if (i + 1 >= args.size()) return fail("--port needs a port number");
      auto p = parse_port(args[++i], "--port");
      if (!p) return std::move(p).take_error();
      port = *p;
    } else if (auto joined = joined_value(a, "--port=", true)) {
      auto p = parse_port(*joined, "--port");
      if (!p) return std::move(p).take_error();
      port = *p;
    } else if (a == "-l" || a == "--listen") {
      if (i + 1 >= args.size()) return fail("--listen needs an address");
      auto l = parse_listen_address(args[++i], "--listen");
      if (!l) return std::move(l).take_error();
      address = std::move(*l);
    } else if (auto joined_listen = joined_value(a, "--listen=", false)) {
      auto l = parse_listen_address(*joined_listen, "--listen");
      if (!l) return std::move(l).take_error();
      address = std::move(*l);
    } else if (i == 0) {
      return fail("unknown argument '" + a + "'");
    } else {
      // With "-p 80 extra -l ::1" the reading ends at "extra": port 80 is kept and the -l is not
      // read.
      break;
    }
  }

  // An environment value is parsed only when its option was not given, so a bad one cannot fail a
  // start that has the option. A blank one counts as unset.
  if (!port && env_port) {
    std::string trimmed = trim_unicode(*env_port);
    if (!trimmed.empty()) {
      auto p = parse_port(trimmed, "DORVANE_PORT");
      if (!p) return std::move(p).take_error();
      port = *p;
    }
  }
  if (!address && env_listen) {
    std::string trimmed = trim_unicode(*env_listen);
    if (!trimmed.empty()) {
      auto l = parse_listen_address(trimmed, "DORVANE_LISTEN");
      if (!l) return std::move(l).take_error();
      address = std::move(*l);
    }
  }
  return CliCommand{Run{port.value_or(kDefaultPort), address.value_or(std::string(kDefaultListen))}};
}

}  // namespace dorvane::cli
