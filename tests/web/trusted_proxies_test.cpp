// Which X-Forwarded-For entry is the client: the rightmost that is not a trusted proxy, for a
// peer that is one; the peer itself otherwise, and when the header cannot be read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/trusted_proxies.hpp"

using dorvane::web::forwarded_address;
using dorvane::web::TrustedProxies;

namespace {

TEST(TrustedProxies, TheClientOfARequest) {
  auto proxies = TrustedProxies::parse("127.0.0.1, 10.1.0.0/16, ::1, fd00:aa::/32");
  // A fatal check, because the loop below dereferences the result.
  ASSERT_TRUE(proxies) << proxies.error();
  struct Case {
    std::string what;
    std::string peer;
    // The views point at string literals, so they stay valid for as long as the table is used.
    std::vector<std::string_view> headers;
    std::string client;
  };
  const std::vector<Case> cases = {
      {"a trusted peer: the entry it appended", "127.0.0.1", {"192.0.2.7"}, "192.0.2.7"},
      {"an untrusted peer: its headers are ignored", "192.0.2.9", {"198.51.100.1"}, "192.0.2.9"},
      {"no header: the peer", "127.0.0.1", {}, "127.0.0.1"},
      {"a chain: the rightmost entry not trusted", "127.0.0.1", {"203.0.113.5, 192.0.2.7, 10.1.4.4"}, "192.0.2.7"},
      {"what the client wrote left of it is not believed", "127.0.0.1", {"10.1.0.1, 192.0.2.7"}, "192.0.2.7"},
      {"several headers are one list", "127.0.0.1", {"203.0.113.5", "192.0.2.7, 10.1.9.9"}, "192.0.2.7"},
      {"every entry trusted: the first of them", "127.0.0.1", {"10.1.2.3, 10.1.3.3"}, "10.1.2.3"},
      {"a malformed entry: the peer", "127.0.0.1", {"192.0.2.7, not-an-address"}, "127.0.0.1"},
      {"an empty entry: the peer", "127.0.0.1", {"192.0.2.7,"}, "127.0.0.1"},
      {"an empty header: the peer", "127.0.0.1", {""}, "127.0.0.1"},
      {"an address with a port", "127.0.0.1", {"192.0.2.7:51234"}, "192.0.2.7"},
      {"IPv6 bare", "127.0.0.1", {"2001:db8::7"}, "2001:db8::7"},
      {"IPv6 in brackets with a port", "127.0.0.1", {"[2001:db8::8]:443"}, "2001:db8::8"},
      {"an IPv6 proxy in a trusted range", "fd00:aa:1::2", {"192.0.2.7"}, "192.0.2.7"},
      {"an IPv6 peer outside the ranges", "fd00:ab::2", {"192.0.2.7"}, "fd00:ab::2"},
      {"the IPv6 loopback", "::1", {"2001:db8::9, ::1"}, "2001:db8::9"},
      {"an IPv4-mapped peer is its IPv4 address", "::ffff:127.0.0.1", {"192.0.2.7"}, "192.0.2.7"},
      {"a CIDR edge: just outside", "127.0.0.1", {"10.2.0.1"}, "10.2.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(proxies->client(c.peer, c.headers), c.client);
  }
}

TEST(TrustedProxies, TheListIsCheckedWhenItIsRead) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Prefix lengths end at 32 for IPv4 and 128 for IPv6, so 33 and 129 are one too many. A single
  // bad entry refuses the whole list, while an empty text is a valid list.
  const std::vector<Case> cases = {
      {"", true},
      {" 127.0.0.1 ", true},
      {"10.0.0.0/8,192.168.0.0/16", true},
      {"::1,fe80::/10", true},
      {"0.0.0.0/0", true},
      {"10.0.0.0/33", false},
      {"::/129", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/x", false},
      {"proxy.example", false},
      {"127.0.0.1, nonsense", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = TrustedProxies::parse(c.text);
    EXPECT_EQ(static_cast<bool>(parsed), c.ok);
    // The error must contain this name whichever entry was refused.
    if (!parsed) EXPECT_NE(parsed.error().find("DORVANE_TRUSTED_PROXIES"), std::string::npos);
  }
  EXPECT_TRUE(TrustedProxies::parse("")->empty());
  // With no list given, even loopback is not trusted.
  EXPECT_FALSE(TrustedProxies().trusts("127.0.0.1"));
  EXPECT_TRUE(TrustedProxies::parse("0.0.0.0/0")->trusts("192.0.2.1"));
  // A zero-length IPv4 prefix covers IPv4 peers only; IPv6 needs a range of its own.
  EXPECT_FALSE(TrustedProxies::parse("0.0.0.0/0")->trusts("2001:db8::1"));
}

TEST(TrustedProxies, ForwardedAddresses) {
  EXPECT_EQ(forwarded_address(" 192.0.2.1 ")->to_string(), "192.0.2.1");
  // A colon after the address must be followed by a port.
  EXPECT_FALSE(forwarded_address("192.0.2.1:"));
  // Brackets are accepted around IPv6 only.
  EXPECT_FALSE(forwarded_address("[192.0.2.1]"));
  EXPECT_FALSE(forwarded_address("[2001:db8::1"));
  EXPECT_FALSE(forwarded_address("unknown"));
  // An address with a zone suffix is refused.
  EXPECT_FALSE(forwarded_address("fe80::1%eth0"));
}

}  // namespace
