#include "health/context.hpp"

#include <fmt/format.h>

#include "directory/dn.hpp"
#include "directory/lookups.hpp"
#include "util/text.hpp"

namespace dorvane::health {

asio::awaitable<Result<Entry>> read_entry(Handle& handle, std::string dn, std::vector<std::string> attrs) {
  auto entries = co_await directory::search_entries(handle, dn, Scope::Base, "(objectClass=*)", std::move(attrs));
  if (!entries) co_return std::move(entries).take_error();
  if (entries->empty()) co_return fail(fmt::format("{} not found", dn));
  co_return std::move(entries->front());
}

namespace {

const std::vector<std::string>* find_ci(const directory::AttrValues& attrs, std::string_view name) {
  const std::string wanted = ascii_lower(name);
  for (const auto& [attr, values] : attrs) {
    if (ascii_lower(attr) == wanted) return &values;
  }
  return nullptr;
}

}  // namespace

std::string attr_text_ci(const Entry& entry, std::string_view name) {
  const auto* values = find_ci(entry.attrs, name);
  if (values == nullptr || values->empty()) return {};
  return values->front();
}

std::vector<std::string> attr_values_ci(const Entry& entry, std::string_view name) {
  const auto* values = find_ci(entry.attrs, name);
  return values ? *values : std::vector<std::string>{};
}

std::vector<std::string> attr_bytes_ci(const Entry& entry, std::string_view name) {
  const auto* values = find_ci(entry.bin_attrs, name);
  return values ? *values : std::vector<std::string>{};
}

int64_t attr_i64_ci(const Entry& entry, std::string_view name) {
  return directory::parse_i64(attr_text_ci(entry, name)).value_or(0);
}

std::vector<std::string> attr_octets_ci(const Entry& entry, std::string_view name) {
  if (const auto* values = find_ci(entry.bin_attrs, name); values != nullptr && !values->empty()) return *values;
  return attr_values_ci(entry, name);
}

std::string count_noun(uint64_t count, std::string_view singular, std::string_view plural) {
  return fmt::format("{} {}", count, count == 1 ? singular : plural);
}

std::string guid_to_string(std::string_view bytes) {
  if (bytes.size() != 16) return {};
  static constexpr int kOrder[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i : kOrder) {
    if (i < 0) {
      out.push_back('-');
      continue;
    }
    const auto b = static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string default_config_dn(std::string_view base_dn) { return fmt::format("CN=Configuration,{}", base_dn); }

std::vector<std::string> dn_part_values(std::string_view dn) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = dn.find(',', start);
    parts.push_back(directory::first_rdn_value(dn.substr(start, comma == std::string_view::npos ? dn.npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

}  // namespace dorvane::health
