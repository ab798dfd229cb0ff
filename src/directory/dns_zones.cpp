#include "directory/dns_zones.hpp"

#include <fmt/format.h>

#include "directory/lookups.hpp"
#include "directory/zone_create.hpp"
#include "util/text.hpp"

namespace dorvane::directory {

namespace {

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A decimal number 0-255: digits (leading zeros allowed) with an optional leading "+".
bool is_octet_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return false;
  }
  return true;
}

}  // namespace

nlohmann::ordered_json DnNameRow::to_json() const {
  nlohmann::ordered_json j;
  j["dn"] = dn;
  j["name"] = name;
  return j;
}

nlohmann::ordered_json DnsNodeRow::to_json() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["records"] = nlohmann::ordered_json::array();
  for (const auto& r : records) j["records"].push_back(r.to_json());
  return j;
}

Status zone_name_check(std::string_view name) {
  if (name.empty()) return fail("Zone name is required");
  if (name.size() > 255) return fail("Zone name is too long");
  if (name.front() == '.' || name.back() == '.') return fail("Zone name must not start or end with a dot");
  if (name.find("..") != std::string_view::npos) return fail("Zone name must not contain an empty label");
  if (name.find('.') == std::string_view::npos) {
    return fail("Zone name must be fully qualified, for example example.com");
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.size() > 63) return fail(fmt::format("Label '{}' is longer than 63 characters", label));
    for (char c : label) {
      if (!is_label_char(c)) return fail(fmt::format("Label '{}' has characters that are not allowed", label));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {};
}

std::optional<std::string> reverse_zone_name(std::string_view network) {
  std::string text = trim_unicode(network);
  while (!text.empty() && text.back() == '.') text.pop_back();
  std::string_view address = text;
  std::optional<std::string_view> prefix;
  if (std::size_t slash = address.find('/'); slash != std::string_view::npos) {
    prefix = address.substr(slash + 1);
    address = address.substr(0, slash);
  }
  auto parts = non_empty_parts(address);
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  for (auto p : parts) {
    if (!is_octet_number(p)) return std::nullopt;
  }
  std::size_t use = parts.size();
  if (prefix) {
    // The prefix length is written plainly: a sign or leading zeros ("/+24", "/024") are
    // allowed in the address parts only.
    std::string_view p = *prefix;
    if (p == "8") use = 1;
    else if (p == "16") use = 2;
    else if (p == "24") use = 3;
    else return std::nullopt;
    if (use > parts.size()) return std::nullopt;
  } else if (parts.size() == 4 && parts[3] == "0") {
    use = 3;
  }
  std::string out;
  for (std::size_t i = use; i-- > 0;) {
    out.append(parts[i]);
    out.push_back('.');
  }
  out += "in-addr.arpa";
  return out;
}

std::vector<DnNameRow> read_zones(const std::vector<Entry>& entries) {
  std::vector<DnNameRow> rows;
  for (const auto& e : entries) {
    std::string name = first_attr(e, "dc");
    if (name.empty() || name[0] == '_' || name[0] == '.' || name == "RootDNSServers") continue;
    rows.push_back(DnNameRow{e.dn, std::move(name)});
  }
  return rows;
}

std::vector<DnsNodeRow> read_dns_nodes(const std::vector<Entry>& entries) {
  std::vector<DnsNodeRow> rows;
  for (const auto& e : entries) {
    std::string name = first_attr(e, "dc");
    if (name.empty()) continue;
    const auto& values = attr_octets(e, "dnsRecord");
    if (values.empty()) continue;
    DnsNodeRow row{std::move(name), {}};
    row.records.reserve(values.size());
    for (const auto& v : values) {
      if (auto r = dns_record_row(row.name, v)) row.records.push_back(std::move(*r));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace dorvane::directory
