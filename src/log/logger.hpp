#pragma once
// The console logger: one line per event on standard output, filtered per target by the
// DORVANE_LOG variable ("target=level" directives and a bare default level, comma-separated).
#include <fmt/format.h>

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

// Installs the logger. `filter_text` is the variable's value (none when unset); a value that
// is not valid UTF-8 or cannot be parsed is warned about on standard error.
void install(std::optional<std::string> filter_text, bool color);

bool enabled(std::string_view target, Level level);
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
