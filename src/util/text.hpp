#pragma once
// Unicode-aware text helpers (ICU underneath): validity, white space, case mapping.
#include <string>
#include <string_view>
#include <vector>

namespace dorvane {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Removes Unicode White_Space code points from both ends. Invalid UTF-8 is left as it is.
std::string trim_unicode(std::string_view s);

// trim_unicode as a view into `s`.
std::string_view trim_unicode_view(std::string_view s);

// Removes spaces and horizontal tabs from both ends: the blanks HTTP allows around header
// values and their list items.
std::string_view trim_blanks(std::string_view s);

// Full Unicode lower-case mapping (root locale). Invalid UTF-8 sequences are kept unchanged.
std::string to_lower_unicode(std::string_view s);

// Full Unicode upper-case mapping (root locale). Ill-formed bytes become U+FFFD first, which
// can only make two different ill-formed texts compare equal; GUIDs never hold any.
std::string to_upper_unicode(std::string_view s);

// The name order of the list pages: both texts lower-cased with the full Unicode mapping,
// then compared byte by byte (a prefix sorts first). Use with a stable sort.
bool lowercase_less(std::string_view a, std::string_view b);

// Case-insensitive equality by full Unicode lower-casing, then a byte compare.
bool equals_ignore_case(std::string_view a, std::string_view b);

// ASCII-only lower-casing.
std::string ascii_lower(std::string_view s);

// Whether the two texts are equal once their ASCII letters are lower-cased; nothing else is
// folded. Allocates nothing.
bool ascii_iequals(std::string_view a, std::string_view b);

// The parts of `text` between the separators, first to last, as views into `text`. Empty
// parts are kept ("a,,b" gives "a", "", "b"); the empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator);

// The parts of split that are not empty (".a..b." split at "." gives "a" and "b"); none for
// the empty text.
std::vector<std::string_view> split_non_empty(std::string_view text, char separator);

}  // namespace dorvane
