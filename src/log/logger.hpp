#pragma once
// The console logger: one line per event on standard output, filtered per target by the
// DORVANE_LOG variable ("target=level" directives and a bare default level, comma-separated).
#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvane::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

// Parsed level filter: a default level and per-target levels.
struct Filter {
  Level default_level = Level::Info;
  std::vector<std::pair<std::string, Level>> targets;
  // The level that applies to a target: the longest directive that names it or a parent
  // ("a::b" covers "a::b::c"), else the default.
  Level level_for(std::string_view target) const;
};

// Parses a filter text; gives none when a directive cannot be read.
std::optional<Filter> parse_filter(std::string_view text);

// The text with each control character written out: "\n", "\r", "\t", or "\xHH" (two
// lower-case hex digits) for the other ASCII ones and DEL; "\uHHHH" for the C1 controls
// (U+0080 to U+009F) and the line and paragraph separators (U+2028, U+2029); and "\xHH" for a
// byte that is not part of well-formed UTF-8. Everything else is kept as it is.
std::string escape_control_characters(std::string_view text);

// A text from a client for a log line, between single quotes: escaped as by
// escape_control_characters, with a backslash before each backslash and single quote, and cut
// to its first `max_chars` characters followed by "…" when it is longer. However long the text
// and whatever it holds, the result stays short and within its quotes on one line.
std::string escape_quoted(std::string_view text, std::size_t max_chars);

// Installs the logger. `filter_text` is the variable's value (none when unset); a value that
// is not valid UTF-8 or cannot be parsed is warned about on standard error.
void install(std::optional<std::string> filter_text, bool color);

bool enabled(std::string_view target, Level level);
// Writes one line; the message's control characters are escaped as by
// escape_control_characters.
void write(std::string_view target, Level level, std::string_view message);

template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Warn)) write(target, Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Error)) write(target, Level::Error, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Info)) write(target, Level::Info, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Debug)) write(target, Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace dorvane::log
