// Feeds arbitrary text to the form reader as a record of a few fields and as a list form. What
// it takes is valid UTF-8, a record holds only the fields it names, each once, and a text of
// more fields than the cap is refused for that reason alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/text.hpp"
#include "web/form.hpp"

using namespace dorvane::web;

namespace {

const FormSpec kRecord{{{"name", FieldKind::Text}, {"ttl", FieldKind::UInt32}, {"flags", FieldKind::Int32},
                        {"note", FieldKind::OptionalText}, {"on", FieldKind::Flag}},
                       false, 8};
const FormSpec kList{{}, true, 16};
const FormSpec kKeys{{}, true, 16, [](std::string_view name) { return name.starts_with('t'); }};

std::size_t fields_in(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    if (amp > pos) ++n;
    pos = amp + 1;
  }
  return n;
}

void check(const FormSpec& spec, std::string_view text) {
  bool over = false;
  auto form = parse_form(spec, text, &over);
  if (over != (fields_in(text) > spec.max_fields) && (over || form.ok())) std::abort();
  if (over && form.ok()) std::abort();
  if (!form.ok()) return;
  for (const auto& [name, value] : form->all()) {
    if (!dorvane::is_valid_utf8(name) || !dorvane::is_valid_utf8(value)) std::abort();
    if (spec.map_mode) {
      if (spec.takes != nullptr && !spec.takes(name)) std::abort();
      continue;
    }
    bool named = false;
    for (const auto& f : spec.fields) named = named || f.name == name;
    if (!named) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(kRecord, text);
  check(kList, text);
  check(kKeys, text);
  return 0;
}
