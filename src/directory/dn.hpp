#pragma once
// Pure text helpers for DNs and search filters. None touches the network and none fails.
// "Trimming" removes characters with the Unicode White_Space property from both ends;
// "lower-casing" is the full Unicode lower-case mapping.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::directory {

// A value made safe for a search filter: NUL, "(", ")", "*" and backslash become "\00",
// "\28", "\29", "\2a" and "\5c"; every other byte is copied.
std::string escape_filter_value(std::string_view value);

// A value made safe as an RDN attribute value (RFC 4514 section 2.4): a backslash before
// '"', '+', ',', ';', '<', '>', '\', a leading "#" or space and a trailing space, and "\00"
// for NUL. "=" is escaped as well: RFC 4514 allows escaping it, and Samba's DN parser
// refuses it unescaped inside a value.
std::string escape_rdn_value(std::string_view value);

// The values of the DN's parts that, trimmed, begin exactly "DC=" or "dc=", in the DN's
// order: views into `dn` of what follows those three bytes.
std::vector<std::string_view> dc_values(std::string_view dn);

// The dc_values joined with "." ("CN=Users, DC=Ab,DC=Cd" gives "Ab.Cd"); empty without any.
std::string dn_to_domain(std::string_view dn);

// The parts of `text` split at `separator`, last part first, each trimmed and lower-cased.
// Empty parts stay; the empty text gives one empty part.
std::vector<std::string> split_trim_lower(std::string_view text, char separator = ',');

// The case-insensitive sort key of a DN: split_trim_lower joined with ",", so that a
// container's key is a prefix of the keys of everything below it.
std::string normalize_dn(std::string_view dn);

// The value of the first RDN: what follows the first "=" of the first comma-separated part,
// trimmed; empty when that part has no "=".
std::string first_rdn_value(std::string_view dn);

// The DN of the entry's parent: everything after the first comma, as it stands (not trimmed;
// the comma is taken without regard to escaping, as dn_part_values does); empty without a comma.
// CN=NTDS Settings,CN=DC1,CN=Servers,... gives CN=DC1,CN=Servers,...
std::string parent_dn(std::string_view dn);

// The first_rdn_value of each comma-separated part of a DN (commas split without regard to
// escaping): CN=NTDS Settings,CN=DC1,... gives "NTDS Settings", "DC1", ...
std::vector<std::string> dn_part_values(std::string_view dn);

// One DN read for comparing it with the DNs the directory names, in the DN's order: each RDN
// as "type=value", the type ASCII-lower-cased, the value with its escapes ("\," and "\2C")
// undone, runs of white space inside it made one blank, trimmed, and case-folded (the full
// upper-case mapping, then the full lower-case one, so that letters either mapping equates
// compare equal). The folding is at least as loose as any directory's, so a DN that the
// directory takes to lie at or below another compares so here too. None when the text is not
// plainly a DN: empty, an RDN without "=" or with an empty value, a type that is no keyword
// (an OID, "OID.2.5.4.3"), several values in one RDN ("+"), a value in "#" form, an unescaped
// '"', ';', '<' or '>' (the extended form "<GUID=...>;..." among them), a stray backslash,
// NUL, or a value that is not UTF-8.
std::optional<std::vector<std::string>> dn_compare_parts(std::string_view dn);

// Whether `parts` (dn_compare_parts of a DN) are those of `ancestor` or of an entry below it.
bool dn_parts_at_or_below(const std::vector<std::string>& parts, const std::vector<std::string>& ancestor);

// "CN=Configuration,{base_dn}": where the configuration naming context lies when the root DSE
// does not say.
std::string default_config_dn(std::string_view base_dn);

// How deep an OU lies below the base DN: parts of the DN minus parts of the base minus one,
// never below 0. Every comma counts (escaped or not).
size_t ou_depth(std::string_view dn, std::string_view base_dn);

}  // namespace dorvane::directory
