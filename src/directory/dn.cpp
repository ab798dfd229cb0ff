#include "directory/dn.hpp"

#include "util/text.hpp"

namespace dorvane::directory {

namespace {

size_t count_parts(std::string_view text) {
  size_t n = 1;
  for (char c : text)
    if (c == ',') ++n;
  return n;
}

}  // namespace

std::string ldap_filter_escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\0' || c == '(' || c == ')' || c == '*' || c == '\\') {
      auto u = static_cast<unsigned char>(c);
      out.push_back('\\');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escape_rdn_value(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\0':
        out += "\\00";
        continue;
      case '"': case '+': case ',': case ';': case '<': case '>': case '\\': case '=':
        out.push_back('\\');
        break;
      case '#':
        if (i == 0) out.push_back('\\');
        break;
      case ' ':
        if (i == 0 || i + 1 == value.size()) out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

std::vector<std::string_view> dc_values(std::string_view dn) {
  std::vector<std::string_view> out;
  for (std::string_view part : split(dn, ',')) {
    std::string_view t = trim_unicode_view(part);
    if (t.size() >= 3 && (t.substr(0, 3) == "DC=" || t.substr(0, 3) == "dc=")) out.push_back(t.substr(3));
  }
  return out;
}

std::string dn_to_domain(std::string_view dn) {
  std::string out;
  bool first = true;
  for (std::string_view v : dc_values(dn)) {
    if (!first) out.push_back('.');
    out.append(v);
    first = false;
  }
  return out;
}

std::vector<std::string> split_trim_lower(std::string_view text, char separator) {
  auto parts = split(text, separator);
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out.push_back(to_lower_unicode(trim_unicode_view(*it)));
  return out;
}

std::string normalize_dn(std::string_view dn) {
  std::string out;
  bool first = true;
  for (const auto& part : split_trim_lower(dn, ',')) {
    if (!first) out.push_back(',');
    out += part;
    first = false;
  }
  return out;
}

std::string first_rdn_value(std::string_view dn) {
  std::string_view part = dn.substr(0, dn.find(','));
  size_t eq = part.find('=');
  if (eq == std::string_view::npos) return {};
  return std::string(trim_unicode_view(part.substr(eq + 1)));
}

std::vector<std::string> dn_part_values(std::string_view dn) {
  std::vector<std::string> values;
  for (std::string_view part : split(dn, ',')) values.push_back(first_rdn_value(part));
  return values;
}

std::string default_config_dn(std::string_view base_dn) {
  std::string dn("CN=Configuration,");
  dn.append(base_dn);
  return dn;
}

size_t ou_depth(std::string_view dn, std::string_view base_dn) {
  size_t parts = count_parts(dn), base = count_parts(base_dn);
  return parts > base + 1 ? parts - base - 1 : 0;
}

}  // namespace dorvane::directory
