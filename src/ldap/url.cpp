/*
 * Turns LDAP URL text into the endpoint to connect to. ldap_endpoint runs parse_url, which cleans
 * the text, splits off the scheme and passes the authority to parse_authority; that one separates
 * host and port and has parse_host normalise the host. ldap_endpoint then applies the rules of the
 * scheme: a default port, or a socket path decoded from the host. host_is_ip_literal stands apart
 * and tests host text in the form these steps produce. No state is kept between calls.
 */
#include "ldap/url.hpp"

#include <arpa/inet.h>
#include <unicode/utf8.h>

#include <array>
#include <climits>

#include <fmt/format.h>

#include "util/encoding.hpp"

namespace dorvane::ldap {

namespace {

// Reasons that parse_url fails with; ldap_endpoint puts "url parse error: " in front of them.
constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadHostChar = "invalid domain character";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The standard's preprocessing: trim C0 controls and spaces at both ends, then drop every
// tab, line feed and carriage return.
std::string preprocess(std::string_view in) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
  // be trimmed like a control character.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!in.empty() && c0_or_space(in.front())) in.remove_prefix(1);
  while (!in.empty() && c0_or_space(in.back())) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// The IPv6 parser of the URL Standard (including a trailing dotted IPv4 part).
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> addr{};
  int piece = 0;
  // Index of the piece that follows "::", or -1 while none has been seen; a second "::" is
  // refused.
  int compress = -1;
  size_t p = 0;
  // Reading past the end gives -1, which no byte can equal because bytes are widened as unsigned.
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_digit_value(static_cast<char>(at(p))) >= 0) {
      value = value * 0x10 + static_cast<unsigned>(hex_digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were really the first decimal number, so step back and read
      // them again. The IPv4 part fills two pieces, hence it cannot start after piece 6.
      p -= static_cast<size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (v4 == -1)
            v4 = number;
          else if (v4 == 0)
            return std::nullopt;  // no leading zeros
          else
            v4 = v4 * 10 + number;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        addr[static_cast<size_t>(piece)] = static_cast<uint16_t>(addr[static_cast<size_t>(piece)] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    addr[static_cast<size_t>(piece)] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Pieces after the "::" were stored right behind it and now move to the end, last one first,
  // leaving zeros in the gap. For "::1", compress is 1 and piece is 2, so a single swap takes the
  // 1 from index 1 to index 7.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[static_cast<size_t>(piece)], addr[static_cast<size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return addr;
}

// The standard's IPv6 serialiser: lower-case hex, the first longest run of two or more
// zero pieces written as "::".
std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // Starting at length 1 leaves a lone zero piece written as 0, and the strict comparison below
  // keeps the first of equal runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<size_t>(i)] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && a[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<size_t>(i)] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The piece before has already written one colon, so only a run at index 0 writes both:
      // 1:0:0:2:0:0:0:3 gives "1:0:0:2::3".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[static_cast<size_t>(i)]);
    if (i != 7) out += ':';
  }
  return out;
}

bool forbidden_host_char(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Host parsing for a non-special URL: an IPv6 literal or an opaque host.
Result<std::string> parse_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return fail(std::string(kBadIpv6));
    auto addr = parse_ipv6(in.substr(1, in.size() - 2));
    if (!addr) return fail(std::string(kBadIpv6));
    return "[" + serialize_ipv6(*addr) + "]";
  }
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (forbidden_host_char(c)) return fail(std::string(kBadHostChar));
    auto u = static_cast<unsigned char>(c);
    // A "%" is kept as it is, so escapes in the host survive for ldap_endpoint to decode. Bytes
    // outside printable ASCII are escaped: C3 A9 becomes "%C3%A9".
    if (u < 0x20 || u > 0x7E)
      out += fmt::format("%{:02X}", u);
    else
      out.push_back(c);
  }
  return out;
}

// The host and port of an authority (what follows "//" up to the first "/", "?" or "#").
Result<Url> parse_authority(Url url, std::string_view authority) {
  // User information ends at the last "@"; it is never used.
  size_t at = authority.rfind('@');
  std::string_view hostport = authority;
  if (at != std::string_view::npos) {
    hostport = authority.substr(at + 1);
    if (hostport.empty()) return fail(std::string(kEmptyHost));
  }
  // Colons inside brackets belong to an IPv6 address: in "[::1]:636" the port's colon is the one
  // at index 5.
  bool in_brackets = false;
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < hostport.size(); ++i) {
    char c = hostport[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) { colon = i; break; }
  }
  std::string_view host_text = hostport.substr(0, colon);
  if (colon != std::string_view::npos && host_text.empty()) return fail(std::string(kEmptyHost));
  auto host = parse_host(host_text);
  if (!host) return std::move(host).take_error();
  url.host = std::move(*host);
  if (colon != std::string_view::npos) {
    std::string_view digits = hostport.substr(colon + 1);
    uint32_t value = 0;
    for (char c : digits) {
      if (!is_digit(c)) return fail(std::string(kBadPort));
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Checking after each digit keeps value far below the uint32_t limit, however many digits
      // follow.
      if (value > 65535) return fail(std::string(kBadPort));
    }
    // A colon with no digits after it leaves the port unset, so the scheme's default applies.
    if (!digits.empty()) url.port = static_cast<uint16_t>(value);
  }
  return url;
}

// Replaces each ill-formed UTF-8 sequence by U+FFFD, as a lossy decode does.
std::string replace_invalid_utf8(std::string_view s) {
  // U8_NEXT counts in int32_t, so the length must fit before it is cast.
  if (s.size() > static_cast<size_t>(INT32_MAX)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return out;
}

}  // namespace

Result<Url> parse_url(std::string_view input) {
  std::string s = preprocess(input);
  if (s.empty() || !is_alpha(s[0])) return fail(std::string(kNoBase));
  size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  // Without a ":" right after the scheme characters, the text is a relative reference.
  if (i == s.size() || s[i] != ':') return fail(std::string(kNoBase));
  Url url;
  url.scheme.reserve(i);
  for (size_t k = 0; k < i; ++k)
    url.scheme.push_back((s[k] >= 'A' && s[k] <= 'Z') ? static_cast<char>(s[k] + 32) : s[k]);
  // rest points into s, which must stay alive until parse_authority has copied what it needs.
  std::string_view rest = std::string_view(s).substr(i + 1);
  // "scheme://authority..." has a host; "scheme:/path" and "scheme:opaque" have none, and
  // nothing in a path, query or fragment can make a non-special URL fail.
  if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/') return url;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  return parse_authority(std::move(url), rest.substr(0, end));
}

Result<LdapEndpoint> ldap_endpoint(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return fail("url parse error: " + url.error());
  LdapEndpoint ep;
  // Here the host carries the socket path with its slashes escaped: the host "%2Frun%2Fldapi"
  // gives /run/ldapi.
  if (url->scheme == "ldapi") {
    ep.kind = LdapEndpoint::Kind::Unix;
    if (!url->host || url->host->empty()) return fail("empty Unix domain socket path");
    if (url->host->find(':') != std::string::npos)
      return fail("the port must be empty in the ldapi scheme");
    ep.socket_path = replace_invalid_utf8(percent_decode(*url->host));
    return ep;
  }
  if (url->scheme == "ldap") {
    ep.kind = LdapEndpoint::Kind::Tcp;
    ep.port = url->port.value_or(389);
  } else if (url->scheme == "ldaps") {
    ep.kind = LdapEndpoint::Kind::Tls;
    ep.port = url->port.value_or(636);
  } else {
    return fail("unknown LDAP URL scheme: " + url->scheme);
  }
  if (!url->host || url->host->empty()) return fail("empty host name in the LDAP URL");
  ep.host = std::move(*url->host);
  return ep;
}

// Brackets choose the family, so a bare "::1" is tried as IPv4 and does not count as a literal. On
// success ip, if given, gets the text without brackets; otherwise it is left alone.
bool host_is_ip_literal(std::string_view host, std::string* ip) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr a6{};
    // inet_pton reads a C string and would stop at a NUL, judging just the part before it.
    if (inner.find('\0') != std::string::npos || inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return false;
    if (ip) *ip = std::move(inner);
    return true;
  }
  std::string text(host);
  in_addr a4{};
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), &a4) != 1) return false;
  if (ip) *ip = std::move(text);
  return true;
}

}  // namespace dorvane::ldap
