#pragma once
// The proxies whose forwarding headers are believed (DORVANE_TRUSTED_PROXIES: addresses and
// CIDR ranges, IPv4 and IPv6, separated by commas; empty by default, when no header is).
//
// For a connection from one of them, the client is the rightmost X-Forwarded-For entry that is
// not itself a trusted proxy: each proxy appends the address it got the request from, so the
// entries to its left are whatever the client chose to send, and only the first untrusted one
// from the right was written by a proxy we trust. A header that cannot be read (an entry that
// is not an address) gives the proxy itself, as does a missing one. From any other peer the
// headers are ignored.
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace dorvane::web {

inline constexpr const char* kTrustedProxiesEnv = "DORVANE_TRUSTED_PROXIES";

class TrustedProxies {
 public:
  TrustedProxies() = default;  // trusts no one

  // The list, or a message that names the entry that is not an address or a range.
  static Result<TrustedProxies> parse(std::string_view text);

  bool empty() const { return ranges_.empty(); }
  bool trusts(const boost::asio::ip::address& address) const;
  bool trusts(std::string_view address) const;

  // The client of a request from `peer` that carries these X-Forwarded-For values (each header
  // as sent, in order): the peer unless it is trusted.
  std::string client(std::string_view peer, const std::vector<std::string_view>& forwarded_for) const;

 private:
  struct Range {
    boost::asio::ip::address_v6::bytes_type bytes;  // IPv4 as IPv4-mapped IPv6
    unsigned prefix;                                // of the 128 bits
  };
  std::vector<Range> ranges_;
};

// The address of an X-Forwarded-For entry: bare, "[v6]", or with a port ("v4:port",
// "[v6]:port"); none when it is not one.
std::optional<boost::asio::ip::address> forwarded_address(std::string_view entry);

}  // namespace dorvane::web
