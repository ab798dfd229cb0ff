// Feeds arbitrary bytes to the decoders of stored DNS values: they must never read past the
// value, and what they give must hold together (the row's hex is the value itself).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "directory/dns_property.hpp"
#include "directory/dns_record_format.hpp"

using namespace dorvane::directory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);

  auto decoded = record_decoder(value);
  auto row = dns_record_row("node", value);
  if (decoded.has_value() != row.has_value()) std::abort();
  if (row) {
    if (row->record_type.empty()) std::abort();
    auto back = hex_decode(row->raw_hex);
    if (!back.ok() || *back != value) std::abort();
  }
  (void)decode_dns_name(value);
  (void)decode_dns_property(value);

  // The form's path: the first byte picks a type, the rest is the typed value. Whatever the
  // encoder accepts must decode again as that type.
  if (size > 0) {
    static const char* const kTypes[] = {"A", "AAAA", "CNAME", "NS", "PTR", "MX", "TXT"};
    const char* type = kTypes[data[0] % 7];
    auto encoded = record_parser(type, value.substr(1), 3600);
    if (encoded.ok()) {
      auto again = record_decoder(*encoded);
      if (!again || again->record_type != type || again->ttl != 3600) std::abort();
    }
  }
  return 0;
}
