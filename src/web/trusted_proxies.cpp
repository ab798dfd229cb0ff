/*
 * Turns a list of trusted addresses and CIDR ranges into bit prefixes, and uses them to decide
 * which client address a forwarded request is credited to. Parsing stores each range as 16 IPv6
 * bytes, with IPv4 in its mapped form, so one prefix comparison serves both families. The client
 * lookup starts from the connection's peer and walks the forwarded entries back towards the client
 * only while each hop matches a range. Text that is not a readable address never matches.
 */
#include "web/trusted_proxies.hpp"

#include <charconv>
#include <optional>

#include "util/text.hpp"

namespace dorvane::web {

namespace ip = boost::asio::ip;

namespace {

ip::address_v6::bytes_type as_v6_bytes(const ip::address& a) {
  if (a.is_v4()) return ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

// Mapped IPv6 input comes back as plain IPv4, so both spellings of one address compare, print and
// take prefix lengths alike.
std::optional<ip::address> plain_address(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // A scope ("fe80::1%eth0") names an interface of the proxy, not a client.
  if (a.is_v6() && a.to_v6().scope_id() != 0) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  return a;
}

// Checks only the shape of a port, one to five digits; the value is not range-checked because
// callers discard it.
bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Accepts a bare address, IPv4 with a port, or bracketed IPv6 with or without one. Anything else
// gives nullopt, including brackets around IPv4 or a mapped address, which plain_address has
// already turned into IPv4.
std::optional<ip::address> forwarded_address(std::string_view entry) {
  entry = trim_blanks(entry);
  if (entry.empty()) return std::nullopt;
  if (entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1)))) return std::nullopt;
    auto a = plain_address(entry.substr(1, close - 1));
    if (!a || !a->is_v6()) return std::nullopt;
    return a;
  }
  // One colon: an IPv4 address and a port. More: a bare IPv6 address.
  auto colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    if (!all_digits(entry.substr(colon + 1))) return std::nullopt;
    auto a = plain_address(entry.substr(0, colon));
    if (!a || !a->is_v4()) return std::nullopt;
    return a;
  }
  return plain_address(entry);
}

// Blank items are skipped, so empty text gives a list that trusts nobody; one bad item fails the
// whole list.
Result<TrustedProxies> TrustedProxies::parse(std::string_view text) {
  TrustedProxies proxies;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    std::string_view item = trim_blanks(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // Going one past the end stops the loop after the last item.
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    std::string_view address = item;
    std::optional<unsigned> prefix;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      address = item.substr(0, slash);
      std::string_view bits = item.substr(slash + 1);
      unsigned n = 0;
      auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
      if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size())
        return fail(std::string(kTrustedProxiesEnv) + ": '" + std::string(item) + "' is not an address or a CIDR range");
      prefix = n;
    }
    auto a = plain_address(address);
    if (!a)
      return fail(std::string(kTrustedProxiesEnv) + ": '" + std::string(item) + "' is not an address or a CIDR range");
    unsigned most = a->is_v4() ? 32 : 128;
    if (prefix && *prefix > most)
      return fail(std::string(kTrustedProxiesEnv) + ": '" + std::string(item) + "' has a prefix longer than " +
                  std::to_string(most) + " bits");
    // The mapped form puts 96 fixed bits before an IPv4 address, so /12 is stored as 108.
    unsigned bits = prefix.value_or(most) + (a->is_v4() ? 96 : 0);
    proxies.ranges_.push_back(Range{as_v6_bytes(*a), bits});
  }
  return proxies;
}

bool TrustedProxies::trusts(const ip::address& address) const {
  if (ranges_.empty()) return false;
  auto bytes = as_v6_bytes(address);
  for (const Range& r : ranges_) {
    // A stored 108 gives 13 whole bytes and 4 bits over. At 128 nothing is left over, so
    // bytes[whole] is not read past the end.
    unsigned whole = r.prefix / 8, rest = r.prefix % 8;
    bool same = std::equal(bytes.begin(), bytes.begin() + whole, r.bytes.begin());
    if (same && rest != 0) {
      // Keeps the top bits: 4 left over give 0xF0, under which 31 matches 16 but 32 does not.
      auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
      same = (bytes[whole] & mask) == (r.bytes[whole] & mask);
    }
    if (same) return true;
  }
  return false;
}

bool TrustedProxies::trusts(std::string_view address) const {
  if (ranges_.empty()) return false;
  auto a = plain_address(address);
  return a && trusts(*a);
}

// Entries to the left of the first untrusted one are ignored, since a client can send any header
// it likes.
std::string TrustedProxies::client(std::string_view peer, const std::vector<std::string_view>& forwarded_for) const {
  if (forwarded_for.empty() || !trusts(peer)) return std::string(peer);
  // The entries of all the headers in order, read from the right.
  std::vector<std::string_view> entries;
  for (std::string_view header : forwarded_for) {
    std::size_t pos = 0;
    for (;;) {
      std::size_t comma = header.find(',', pos);
      entries.push_back(header.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  }
  std::optional<ip::address> leftmost;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto a = forwarded_address(*it);
    // An unreadable entry, even an empty one between commas, breaks the chain, so the answer falls
    // back to the peer.
    if (!a) return std::string(peer);
    if (!trusts(*a)) return a->to_string();
    leftmost = a;
  }
  // Every entry is a trusted proxy: the request started at the first of them.
  return leftmost ? leftmost->to_string() : std::string(peer);
}

}  // namespace dorvane::web
