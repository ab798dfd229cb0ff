#pragma once
// The text format of a container's `gPLink` attribute: entries "[LDAP://<GPO DN>;<options>]"
// written one after another with nothing between them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::directory {

// One link: the linked GPO's DN as written in the value, and the link's options number
// (0 for the links this system makes).
struct GpLinkEntry {
  std::string dn;
  uint8_t flags = 0;

  bool operator==(const GpLinkEntry&) const = default;
};

// Each entry as "[LDAP://{dn};{flags}]", concatenated; the empty list gives "".
std::string build_gplink(const std::vector<GpLinkEntry>& entries);

// Reads the entries in order. Text outside brackets is ignored; a bracket pair without ";" is
// skipped; an unclosed "[" ends the reading. Leading "LDAP://" (then "ldap://") prefixes are
// removed, however often they repeat; an options part that is not 0-255 reads as 0.
std::vector<GpLinkEntry> parse_gplink(std::string_view value);

// The entries that do not name the GPO, compared case-insensitively (full Unicode lower-casing);
// every entry naming it goes.
std::vector<GpLinkEntry> unlink_gpo_entries(std::vector<GpLinkEntry> entries, std::string_view gpo_dn);

}  // namespace dorvane::directory
