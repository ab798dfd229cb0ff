#include "web/origin_check.hpp"

#include <optional>
#include <string>
#include <utility>

#include "util/text.hpp"

namespace dorvane::web {

namespace {

// "host[:port]" in lower case, without a port that is the default of the scheme.
std::string normal_authority(std::string_view authority, std::string_view scheme) {
  std::string a = ascii_lower(trim_blanks(authority));
  auto strip = [&a](std::string_view port) {
    if (a.size() > port.size() && a.compare(a.size() - port.size(), port.size(), port) == 0) a.resize(a.size() - port.size());
  };
  if (scheme == "https" || scheme.empty()) strip(":443");
  if (scheme == "http" || scheme.empty()) strip(":80");
  return a;
}

// The authority of a serialized origin ("scheme://host[:port]"), or none when it has none
// ("null", or anything else that is not an origin).
std::optional<std::pair<std::string, std::string>> origin_parts(std::string_view origin) {
  origin = trim_blanks(origin);
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme = ascii_lower(origin.substr(0, sep));
  std::string_view authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find('/') != std::string_view::npos) return std::nullopt;
  return std::make_pair(scheme, std::string(authority));
}

}  // namespace

bool is_cross_site(const Request& request) {
  if (const std::string* site = request.header("sec-fetch-site")) {
    std::string v = ascii_lower(trim_blanks(*site));
    return v == "cross-site" || v == "same-site";
  }
  const std::string* origin = request.header("origin");
  if (!origin) return false;
  auto parts = origin_parts(*origin);
  // The host the browser asked for: as a trusted proxy forwards it, or an absolute-form
  // target's, else Host.
  const std::string* host = request.authority.empty() ? request.header("host") : &request.authority;
  if (!parts || !host) return true;  // an opaque origin, or nothing to compare it with
  return normal_authority(parts->second, parts->first) != normal_authority(*host, parts->first);
}

}  // namespace dorvane::web
