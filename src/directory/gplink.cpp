/*
 * Converts between the text of a gPLink value and a list of links, and filters one GPO out of such
 * a list. Parsing moves a view along the given text and copies only the DN of each accepted entry.
 * Parsing and building again writes one prefix per link and drops whatever parsing skipped.
 */
#include "directory/gplink.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace dorvane::directory {

namespace {

void strip_prefix_repeatedly(std::string_view& s, std::string_view prefix) {
  while (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
}

// Digits with an optional leading "+", 0 to 255; anything else counts as 0.
uint8_t parse_link_options(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so v stays below 2560 and a long run of digits cannot overflow:
    // "256" ends here as 0.
    if (v > 255) return 0;
  }
  return static_cast<uint8_t>(v);
}

}  // namespace

std::string build_gplink(const std::vector<GpLinkEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += fmt::format("[LDAP://{};{}]", e.dn, static_cast<unsigned>(e.flags));
  return out;
}

std::vector<GpLinkEntry> parse_gplink(std::string_view value) {
  std::vector<GpLinkEntry> out;
  std::string_view rest = value;
  while (true) {
    std::size_t open = rest.find('[');
    if (open == std::string_view::npos) break;
    rest.remove_prefix(open + 1);
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) break;
    std::string_view entry = rest.substr(0, close);
    // Moves past the bracket before the entry is examined, so that the continue below goes on to
    // the next entry.
    rest.remove_prefix(close + 1);

    strip_prefix_repeatedly(entry, "LDAP://");
    strip_prefix_repeatedly(entry, "ldap://");
    std::size_t semi = entry.find(';');
    if (semi == std::string_view::npos) continue;
    out.push_back(GpLinkEntry{std::string(entry.substr(0, semi)), parse_link_options(entry.substr(semi + 1))});
  }
  return out;
}

std::vector<GpLinkEntry> unlink_gpo_entries(std::vector<GpLinkEntry> entries, std::string_view gpo_dn) {
  const std::string target = to_lower_unicode(gpo_dn);
  std::vector<GpLinkEntry> kept;
  kept.reserve(entries.size());
  // The DN is compared before its entry is moved, and the kept links stay in order.
  for (auto& e : entries) {
    if (to_lower_unicode(e.dn) != target) kept.push_back(std::move(e));
  }
  return kept;
}

}  // namespace dorvane::directory
