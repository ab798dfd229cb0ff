// Feeds arbitrary bytes to the LDAP response decoder, once as a single message and once as a
// stream framed the way the connection driver frames it. Nothing may read past the input,
// and whatever decodes must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ldap/messages.hpp"
#include "util/text.hpp"

using namespace dorvane;
using namespace dorvane::ldap;

namespace {

void check(const Response& r) {
  if (r.id < 0) std::abort();
  if (r.result.rc < 0) std::abort();
  for (const auto& [name, values] : r.entry.attrs) {
    for (const auto& v : values) {
      if (!is_valid_utf8(v)) std::abort();  // text values are UTF-8, all of them
    }
  }
  for (const auto& [name, values] : r.entry.bin_attrs) {
    bool some_bytes = false;
    for (const auto& v : values) some_bytes = some_bytes || !is_valid_utf8(v);
    if (!some_bytes) std::abort();  // an attribute is bytes only because of a non-UTF-8 value
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto whole = decode_response(in);
  if (whole.ok()) check(*whole);

  std::string_view rest = in;
  while (!rest.empty()) {
    auto n = message_size(rest);
    if (!n.ok() || !n->has_value()) break;
    if (**n > kMaxMessageSize + 16) std::abort();  // the bound holds
    if (**n > rest.size()) break;
    auto m = decode_response(rest.substr(0, **n));
    if (m.ok()) check(*m);
    rest.remove_prefix(**n);
  }
  return 0;
}
