#pragma once
// How templates see JSON values: truth, equality, order, printing, escaping and the filters.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dorvane::tmpl {

using Json = nlohmann::ordered_json;

// Jinja truthiness: null, false, 0, 0.0, "", [] and {} are false; everything else is true.
bool truthy(const Json& v);

// `==`: numbers compare by value whatever their JSON kind (1 == 1.0), texts byte for byte,
// lists element by element, maps key by key in order. Values of different kinds (a number
// and a text, true and 1) are simply unequal.
bool values_equal(const Json& a, const Json& b);

// `>`: numbers by value, texts byte for byte. Any other pair is not greater (never an error).
bool greater_than(const Json& a, const Json& b);

// The printed form of a value, as Jinja shows it but for the lower-case words: integers
// without a fraction, other numbers in the shortest form that reads back the same ("1.5",
// "2.0", "1e+16"), "true"/"false", "none"; lists and maps as compact JSON.
void append_printed(std::string& out, const Json& v);

// HTML escaping of inserted values: & < > " ' / become &amp; &lt; &gt; &quot; &#x27; &#x2F;.
void append_escaped(std::string& out, std::string_view s);

// Number of characters (code points) of a UTF-8 text; a stray byte of broken UTF-8 counts as
// one character.
std::size_t count_characters(std::string_view s);

}  // namespace dorvane::tmpl
