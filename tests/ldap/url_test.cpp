/*
 * Checks how LDAP URLs are split, turned into endpoints and reported when bad, mostly through
 * tables of inputs and exact results. The checks climb in layers: parse_url gives scheme, host and
 * port or a bare reason; ldap_endpoint picks the transport, fills in default ports and puts "url
 * parse error: " before that reason; ldap_connect_text puts "Connection failed: " before the
 * endpoint's text. A changed wording in the lowest layer therefore shows up in the tables of the
 * layers above. The last test makes real connections, to a fake server started for it.
 */
#include "ldap/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/fake_ldap_server.hpp"
#include "support/ldap_connect.hpp"

namespace dorvane::ldap {
namespace {

using test::FakeLdapServer;
using test::ldap_connect_text;
using test::root_dse_script;
using test::target_for;

struct UrlCase {
  std::string input;
  std::string scheme;
  std::optional<std::string> host;
  std::optional<uint16_t> port;
};

class UrlParses : public ::testing::TestWithParam<UrlCase> {};

// The ASSERT ends the case when parsing failed, so the fields of a missing result are not read
// after it.
TEST_P(UrlParses, GivesSchemeHostAndPort) {
  const auto& c = GetParam();
  auto url = parse_url(c.input);
  ASSERT_TRUE(url.ok()) << c.input << ": " << url.error();
  EXPECT_EQ(url->scheme, c.scheme) << c.input;
  EXPECT_EQ(url->host, c.host) << c.input;
  EXPECT_EQ(url->port, c.port) << c.input;
}

// In the IPv6 rows the longest run of zero groups becomes "::", and the first one on a tie:
// 1:0:0:2:0:0:0:3 shortens its run of three, 2001:db8:0:0:1:0:0:1 the first of its two pairs. A
// single zero group, as in 1:2:3:4:5:6:7:0, stays. The dotted tail is rewritten in hex: 192.168 is
// c0a8 and 0.1 is 1. The literal "a\x7f" "b" is in two pieces because a hex escape takes every hex
// digit that follows, so "\x7fb" would be read as one escape. In "a@b@dc1" the last "@" ends the
// user information.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlParses,
    ::testing::Values(
        UrlCase{"ldap://dc1.example.com", "ldap", "dc1.example.com", std::nullopt},
        UrlCase{"ldaps://dc1.example.com:3269/", "ldaps", "dc1.example.com", 3269},
        // The scheme is lower-cased, the host of a non-special URL is not.
        UrlCase{"LDAPS://DC1.Example.COM:636", "ldaps", "DC1.Example.COM", 636},
        // Leading/trailing C0 controls and spaces go; tabs and line breaks go anywhere.
        UrlCase{" \x01\tldap://dc1.exa\tmple.com:3\n89 \x1f", "ldap", "dc1.example.com", 389},
        UrlCase{"ldap://dc1\r\n:389", "ldap", "dc1", 389},
        // An empty port is no port; leading zeros are fine.
        UrlCase{"ldap://dc1:", "ldap", "dc1", std::nullopt},
        UrlCase{"ldap://dc1:000000389", "ldap", "dc1", 389},
        UrlCase{"ldap://dc1:65535", "ldap", "dc1", 65535},
        UrlCase{"ldap://dc1:0", "ldap", "dc1", 0},
        // Path, query, fragment and user information end the host and are dropped.
        UrlCase{"ldap://dc1:389/dc=x?cn?sub?(cn=*)#frag", "ldap", "dc1", 389},
        UrlCase{"ldap://dc1?x", "ldap", "dc1", std::nullopt},
        UrlCase{"ldap://dc1#x", "ldap", "dc1", std::nullopt},
        UrlCase{"ldap://user:pw@dc1:389", "ldap", "dc1", 389},
        UrlCase{"ldap://a@b@dc1", "ldap", "dc1", std::nullopt},
        // No authority: no host at all; an empty authority: an empty host.
        UrlCase{"ldap:dc1", "ldap", std::nullopt, std::nullopt},
        UrlCase{"ldap:/dc1", "ldap", std::nullopt, std::nullopt},
        UrlCase{"ldap:", "ldap", std::nullopt, std::nullopt},
        UrlCase{"ldap:///", "ldap", "", std::nullopt},
        UrlCase{"ldap://", "ldap", "", std::nullopt},
        // Opaque hosts keep "%" escapes as written and encode controls and non-ASCII bytes.
        UrlCase{"ldapi://%2Fvar%2Frun%2Fldapi", "ldapi", "%2Fvar%2Frun%2Fldapi", std::nullopt},
        UrlCase{"ldap://d\xC3\xA9.example", "ldap", "d%C3%A9.example", std::nullopt},
        UrlCase{"ldap://a\x7f" "b", "ldap", "a%7Fb", std::nullopt},
        // IPv6 literals in canonical form.
        UrlCase{"ldap://[::1]:636", "ldap", "[::1]", 636},
        UrlCase{"ldap://[0:0:0:0:0:0:0:1]", "ldap", "[::1]", std::nullopt},
        UrlCase{"ldap://[2001:DB8:0:0:1:0:0:1]", "ldap", "[2001:db8::1:0:0:1]", std::nullopt},
        UrlCase{"ldap://[1:0:0:2:0:0:0:3]", "ldap", "[1:0:0:2::3]", std::nullopt},
        UrlCase{"ldap://[1:2:3:4:5:6:7:0]", "ldap", "[1:2:3:4:5:6:7:0]", std::nullopt},
        UrlCase{"ldap://[::ffff:192.168.0.1]", "ldap", "[::ffff:c0a8:1]", std::nullopt},
        UrlCase{"x-y.z+w:rest", "x-y.z+w", std::nullopt, std::nullopt},
        UrlCase{"http://example.com/", "http", "example.com", std::nullopt}));

// An input that must be refused and the whole reason expected. The input is a std::string so that
// it can hold a NUL byte.
struct UrlFailure {
  std::string input;
  std::string reason;
};

class UrlFails : public ::testing::TestWithParam<UrlFailure> {};

// The reason is compared whole and without a prefix, since the prefix is added by ldap_endpoint.
TEST_P(UrlFails, GivesTheParsersReason) {
  const auto& c = GetParam();
  auto url = parse_url(c.input);
  ASSERT_FALSE(url.ok()) << c.input;
  EXPECT_EQ(url.error(), c.reason) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlFails,
    ::testing::Values(
        UrlFailure{"", "relative URL without a base"},
        UrlFailure{"   ", "relative URL without a base"},
        UrlFailure{"dc1.example.com", "relative URL without a base"},
        UrlFailure{"/ldap://x", "relative URL without a base"},
        UrlFailure{"1ldap://x", "relative URL without a base"},
        UrlFailure{"ld ap://x", "relative URL without a base"},
        UrlFailure{"ldap://dc1:389x", "invalid port number"},
        UrlFailure{"ldap://dc1:65536", "invalid port number"},
        UrlFailure{"ldap://dc1:99999999999999999999", "invalid port number"},
        UrlFailure{"ldap://dc1:-1", "invalid port number"},
        UrlFailure{"ldap://dc1:389:1", "invalid port number"},
        UrlFailure{"ldap://dc1: 389", "invalid port number"},
        UrlFailure{"ldap://:389", "empty host"},
        UrlFailure{"ldap://user@", "empty host"},
        UrlFailure{"ldap://user@/x", "empty host"},
        UrlFailure{"ldap://[::1", "invalid IPv6 address"},
        UrlFailure{"ldap://[::1]x", "invalid IPv6 address"},
        UrlFailure{"ldap://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"},
        UrlFailure{"ldap://[1::2::3]", "invalid IPv6 address"},
        UrlFailure{"ldap://[::1.2.3.04]", "invalid IPv6 address"},
        UrlFailure{"ldap://[::1.2.3]", "invalid IPv6 address"},
        UrlFailure{"ldap://[12345::]", "invalid IPv6 address"},
        UrlFailure{"ldap://[]", "invalid IPv6 address"},
        UrlFailure{"ldap://dc 1", "invalid domain character"},
        UrlFailure{"ldap://a<b", "invalid domain character"},
        UrlFailure{"ldap://a|b", "invalid domain character"},
        UrlFailure{"ldap://a^b", "invalid domain character"},
        UrlFailure{std::string("ldap://a\0b", 10), "invalid domain character"}));

// One URL and the endpoint it selects. Tcp and Tls rows have a host and port with an empty socket
// path; Unix rows have the reverse, with port 0.
struct EndpointCase {
  std::string url;
  LdapEndpoint::Kind kind;
  std::string host;
  uint16_t port;
  std::string socket_path;
};

class EndpointChosen : public ::testing::TestWithParam<EndpointCase> {};

// Each field is compared, including those the kind does not use, so a host or port left over in a
// Unix endpoint fails the case.
TEST_P(EndpointChosen, BySchemeWithDefaultPorts) {
  const auto& c = GetParam();
  auto ep = ldap_endpoint(c.url);
  ASSERT_TRUE(ep.ok()) << c.url << ": " << ep.error();
  EXPECT_EQ(ep->kind, c.kind) << c.url;
  EXPECT_EQ(ep->host, c.host) << c.url;
  EXPECT_EQ(ep->port, c.port) << c.url;
  EXPECT_EQ(ep->socket_path, c.socket_path) << c.url;
}

using K = LdapEndpoint::Kind;
INSTANTIATE_TEST_SUITE_P(
    Table, EndpointChosen,
    ::testing::Values(
        EndpointCase{"ldap://dc1", K::Tcp, "dc1", 389, ""},
        EndpointCase{"ldaps://dc1", K::Tls, "dc1", 636, ""},
        EndpointCase{"ldaps://dc1:3269", K::Tls, "dc1", 3269, ""},
        EndpointCase{"ldap://dc1:636", K::Tcp, "dc1", 636, ""},
        EndpointCase{"LDAPS://Dc1.Example", K::Tls, "Dc1.Example", 636, ""},
        EndpointCase{"ldap://[::1]", K::Tcp, "[::1]", 389, ""},
        EndpointCase{"ldapi://%2Fvar%2Frun%2Fslapd%2Fldapi", K::Unix, "", 0, "/var/run/slapd/ldapi"},
        // The port of an ldapi URL is ignored, so is everything after the host.
        EndpointCase{"ldapi://%2Ftmp%2Fs:389/x?y#z", K::Unix, "", 0, "/tmp/s"},
        EndpointCase{"ldapi://sock", K::Unix, "", 0, "sock"},
        // Abstract namespace: a decoded path beginning with NUL.
        EndpointCase{"ldapi://%00dorvane-test", K::Unix, "", 0, std::string("\0dorvane-test", 13)},
        // Bytes that are not UTF-8 once decoded become U+FFFD; stray "%" stays.
        EndpointCase{"ldapi://%2Ftmp%2F%FFx", K::Unix, "", 0, "/tmp/\xEF\xBF\xBDx"},
        EndpointCase{"ldapi://%2Ftmp%2F%C3%A9", K::Unix, "", 0, "/tmp/\xC3\xA9"},
        EndpointCase{"ldapi://%2Ftmp%2F%zz", K::Unix, "", 0, "/tmp/%zz"},
        EndpointCase{"ldapi://%2Ftmp%2F\xC3\xA9", K::Unix, "", 0, "/tmp/\xC3\xA9"}));

// A URL that gives no endpoint, and the full text of the refusal.
struct EndpointFailure {
  std::string url;
  std::string text;
};

class EndpointRefused : public ::testing::TestWithParam<EndpointFailure> {};

TEST_P(EndpointRefused, WithTheClientsText) {
  const auto& c = GetParam();
  auto ep = ldap_endpoint(c.url);
  ASSERT_FALSE(ep.ok()) << c.url;
  EXPECT_EQ(ep.error(), c.text) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndpointRefused,
    ::testing::Values(
        EndpointFailure{"dc1.example.com", "url parse error: relative URL without a base"},
        EndpointFailure{"ldap://dc1:70000", "url parse error: invalid port number"},
        EndpointFailure{"ldap://dc1:abc", "url parse error: invalid port number"},
        EndpointFailure{"https://dc1.example.com/", "unknown LDAP URL scheme: https"},
        EndpointFailure{"HTTP://dc1", "unknown LDAP URL scheme: http"},
        // "host:port" without a scheme parses as the scheme "dc1.example.com".
        EndpointFailure{"dc1.example.com:389", "unknown LDAP URL scheme: dc1.example.com"},
        EndpointFailure{"ldapi://", "empty Unix domain socket path"},
        EndpointFailure{"ldapi:///", "empty Unix domain socket path"},
        EndpointFailure{"ldapi:sock", "empty Unix domain socket path"},
        EndpointFailure{"ldapi://[::1]", "the port must be empty in the ldapi scheme"},
        EndpointFailure{"ldap:///", "empty host name in the LDAP URL"},
        EndpointFailure{"ldaps://", "empty host name in the LDAP URL"},
        EndpointFailure{"ldap:dc1", "empty host name in the LDAP URL"}));

// The address is handed back without its brackets, as "[::1]" gives "::1". The output pointer may
// be left out when only the yes or no matters.
TEST(HostIsIpLiteral, RecognisesDottedAndBracketedAddressesOnly) {
  std::string ip;
  EXPECT_TRUE(host_is_ip_literal("127.0.0.2", &ip));
  EXPECT_EQ(ip, "127.0.0.2");
  EXPECT_TRUE(host_is_ip_literal("[::1]", &ip));
  EXPECT_EQ(ip, "::1");
  EXPECT_TRUE(host_is_ip_literal("[2001:db8::1]"));
  for (const char* host : {"::1", "dc1.example.com", "127.1", "1.2.3.4.5", "[dc1]", "", "[]", "256.0.0.1", "localhost"})
    EXPECT_FALSE(host_is_ip_literal(host)) << host;
  EXPECT_FALSE(host_is_ip_literal(std::string("127.0.0.1\0x", 11)));
}

// --- URLs as a connection reads them ------------------------------------------------------

TEST(LdapConnect, UrlFailuresAreConnectionFailuresWithoutTraffic) {
  struct Case {
    std::string url, expected;
  };
  // Each expected text is the endpoint's own refusal behind "Connection failed: ", so these rows
  // show that the reason reaches the caller unchanged.
  const Case cases[] = {
      {"dc1.dorvane.test", "Connection failed: url parse error: relative URL without a base"},
      {"", "Connection failed: url parse error: relative URL without a base"},
      {"ldap://127.0.0.1:65536", "Connection failed: url parse error: invalid port number"},
      {"ldap://127.0.0.1:3x9", "Connection failed: url parse error: invalid port number"},
      {"ldap://:389", "Connection failed: url parse error: empty host"},
      {"https://dc1.dorvane.test/", "Connection failed: unknown LDAP URL scheme: https"},
      {"LDAPX://dc1", "Connection failed: unknown LDAP URL scheme: ldapx"},
      {"ldapi://", "Connection failed: empty Unix domain socket path"},
      {"ldapi:///", "Connection failed: empty Unix domain socket path"},
      {"ldapi://[::1]", "Connection failed: the port must be empty in the ldapi scheme"},
      {"ldap:///", "Connection failed: empty host name in the LDAP URL"},
      {"ldaps:///", "Connection failed: empty host name in the LDAP URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(ldap_connect_text(target_for(c.url)), c.expected) << c.url;
}

TEST(LdapConnect, UrlsAreCleanedUpAndTheSchemeLowerCased) {
  // The root DSE names DC=x as the default naming context, and that is the base the connection
  // text must report. Getting it proves that the cleaned-up URL led to this server.
  FakeLdapServer server(root_dse_script({{"defaultNamingContext", {"DC=x"}}}));
  std::string port = std::to_string(server.port());
  // The port is known only once the server runs, so the URLs are put together here. They cover
  // trimmed ends with an upper-case scheme, a tab inside the address, dropped user information and
  // path, and a host given by name.
  for (const std::string& url : {" \tLDAP://127.0.0.1:" + port + "/ \n", "ldap://127.0.\t0.1:" + port,
                                 "ldap://user:pw@127.0.0.1:" + port + "/dc=x??sub#f", "ldap://localhost:" + port})
    EXPECT_EQ(ldap_connect_text(target_for(url)), "base [DC=x]") << url;
}

}  // namespace
}  // namespace dorvane::ldap
