#include "log/logger.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "util/text.hpp"

namespace dorvane::log {

namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string l = ascii_lower(s);
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "error") return Level::Error;
  if (l == "off") return Level::Off;
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    default: return spdlog::level::off;
  }
}

struct State {
  Filter filter;
  bool silent = false;  // set when the filter could not be parsed
  std::shared_ptr<spdlog::logger> logger;
};

std::atomic<State*> g_state{nullptr};

bool control_byte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Code points past ASCII that a terminal or a log reader acts on: the C1 controls (U+0085 is
// a line break to some readers, U+009B starts a terminal command) and the line and paragraph
// separators.
bool control_code_point(char32_t cp) { return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

constexpr char kHex[] = "0123456789abcdef";

void append_hex_byte(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

void append_control(std::string& out, unsigned char c) {
  if (c == '\n')
    out += "\\n";
  else if (c == '\r')
    out += "\\r";
  else if (c == '\t')
    out += "\\t";
  else
    append_hex_byte(out, c);
}

void append_code_point_escape(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
}

// Appends `text` with its control characters written out; with `quoted`, also a backslash
// before each backslash and single quote, and at most `max_chars` characters of it followed by
// "…" when it has more. A byte that is not part of well-formed UTF-8 counts as one character
// and is written as \xHH, so that no byte reaches the console raw.
void append_escaped(std::string& out, std::string_view text, bool quoted, std::size_t max_chars) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (quoted && chars == max_chars) {
      out += "\u2026";
      return;
    }
    ++chars;
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (control_byte(c)) {
        append_control(out, c);
      } else {
        if (quoted && (c == '\\' || c == '\'')) out.push_back('\\');
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // ICU's strict reading: a stray or cut-off byte, an overlong form, a surrogate or a value
    // past U+10FFFF gives a negative code point. A sequence is at most four bytes long.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data() + i);
    const auto window = static_cast<int32_t>(std::min<std::size_t>(text.size() - i, 4));
    int32_t length = 0;
    UChar32 cp;
    U8_NEXT(bytes, length, window, cp);
    if (cp < 0) {
      append_hex_byte(out, c);
      ++i;
    } else {
      if (control_code_point(static_cast<char32_t>(cp)))
        append_code_point_escape(out, static_cast<char32_t>(cp));
      else
        out.append(text.substr(i, static_cast<std::size_t>(length)));
      i += static_cast<std::size_t>(length);
    }
  }
}

// True when the text holds nothing that append_escaped would change (the common case).
bool plain_text(std::string_view text) {
  for (unsigned char c : text)
    if (control_byte(c) || c >= 0x80) return false;
  return true;
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false, 0);
  return out;
}

std::string escape_quoted(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(std::min(text.size(), max_chars * 4) + 8);
  append_escaped(out, text, true, max_chars);
  return out;
}

Level Filter::level_for(std::string_view target) const {
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& d : targets) {
    bool covers = target == d.first ||
                  (target.size() > d.first.size() + 1 && target.substr(0, d.first.size()) == d.first &&
                   target.substr(d.first.size(), 2) == "::");
    if (covers && (!best || d.first.size() > best->first.size())) best = &d;
  }
  return best ? best->second : default_level;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  bool have_default = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view d = trim_ascii(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (d.empty()) continue;
    size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(d)) {
        f.default_level = *l;
        have_default = true;
      } else if (valid_target(d)) {
        // A bare target turns everything on for it.
        f.targets.emplace_back(std::string(d), Level::Trace);
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = trim_ascii(d.substr(0, eq));
    auto level = parse_level(trim_ascii(d.substr(eq + 1)));
    if (!level || !valid_target(target)) return std::nullopt;
    f.targets.emplace_back(std::string(target), *level);
  }
  // A filter that names only some targets means "just these": the others stay quiet.
  if (!have_default && !f.targets.empty()) f.default_level = Level::Off;
  return f;
}

void install(std::optional<std::string> filter_text, bool color) {
  auto* st = new State();
  if (filter_text) {
    if (!is_valid_utf8(*filter_text)) {
      std::fprintf(stderr, "warning: DORVANE_LOG is not valid UTF-8; logging at the default level INFO\n");
    } else if (auto f = parse_filter(*filter_text)) {
      st->filter = std::move(*f);
    } else {
      std::fprintf(stderr, "warning: could not parse DORVANE_LOG '%s'; no events will be logged\n", filter_text->c_str());
      st->silent = true;
    }
  }
  spdlog::sink_ptr sink;
  if (color)
    sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
  else
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  st->logger = std::make_shared<spdlog::logger>("dorvane", sink);
  // Time stamp, level, target, message.
  st->logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
  st->logger->set_level(spdlog::level::trace);
  st->logger->flush_on(spdlog::level::trace);
  // Installed once per run; an earlier state is left alone, as readers may still hold it.
  g_state.store(st, std::memory_order_release);
}

bool enabled(std::string_view target, Level level) {
  State* st = g_state.load(std::memory_order_acquire);
  if (!st || st->silent || level == Level::Off) return false;
  return level >= st->filter.level_for(target);
}

void write(std::string_view target, Level level, std::string_view message) {
  State* st = g_state.load(std::memory_order_acquire);
  if (!st) return;
  // Messages carry texts from peers (names, paths, a server's error text): a control byte
  // among them must not start a forged line or drive the terminal.
  if (plain_text(message))
    st->logger->log(to_spd(level), "{}: {}", target, message);
  else
    st->logger->log(to_spd(level), "{}: {}", target, escape_control_characters(message));
}

}  // namespace dorvane::log
