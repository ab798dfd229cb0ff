#include "directory/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ldap/filter_parser.hpp"
#include "ldap/messages.hpp"
#include "ldap/tcp_connect.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/testdc.hpp"
#include "support/tls_test_server.hpp"

namespace dorvane::directory {
namespace {

namespace op = ldap::op;

namespace asio = boost::asio;
// The transport and bind steps underneath are the LDAP client's; these tests drive them through
// the directory connection, as the pages do.
using namespace dorvane::ldap;
using test::FakeLdapServer;
using test::FakeLdapSession;
using test::FakeRequest;

const std::string kBindDn = "CN=Administrator,CN=Users,DC=dorvane,DC=test";

ldap::ConnectTarget server_for(const std::string& url, std::string dn = kBindDn, std::string password = "secret") {
  ldap::ConnectTarget s;
  s.url = url;
  s.bind_dn = std::move(dn);
  s.bind_password = std::move(password);
  return s;
}

// connect_with_base's outcome as one text: "base <dn>" or the failure text. The connection
// is dropped before the io_context runs dry, as at the end of a request.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string connect_text(const ldap::ConnectTarget& server) {
  std::string out = "(did not finish)";
  bool finished = test::run_io([&]() -> asio::awaitable<void> {
    auto conn = co_await connect_with_base(server);
    out = conn ? "base [" + conn->base_dn + "]" : conn.error();
  });
  EXPECT_TRUE(finished) << "the io_context did not run dry";
  return out;
}

// A root DSE whose entry carries the given attributes.
test::FakeScript root_dse(AttrValues attrs) {
  return [attrs](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest) s.entry(req.id, "", attrs);
    s.answer(req);
  };
}

// A local port on which nothing listens.
uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(ConnectWithBase, BindsReadsTheRootDseAndSendsExactlyThoseRequests) {
  FakeLdapServer server(root_dse({{"defaultNamingContext", {"DC=dorvane,DC=test", "DC=second"}}}));
  EXPECT_EQ(connect_text(server_for(server.url())), "base [DC=dorvane,DC=test]");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].op, op::kBindRequest);
  EXPECT_EQ(reqs[0].version, 3);
  EXPECT_EQ(reqs[0].dn, kBindDn);
  EXPECT_EQ(reqs[0].password, "secret");
  EXPECT_EQ(reqs[1].op, op::kSearchRequest);
  EXPECT_EQ(reqs[1].dn, "");
  EXPECT_EQ(reqs[1].scope, 0);
  EXPECT_EQ(reqs[1].deref, 0);
  EXPECT_EQ(reqs[1].size_limit, 0);
  EXPECT_EQ(reqs[1].time_limit, 0);
  EXPECT_FALSE(reqs[1].types_only);
  auto filter = parse_filter("(objectClass=*)");
  ASSERT_TRUE(filter.ok());
  EXPECT_EQ(reqs[1].filter, *filter);
  EXPECT_EQ(reqs[1].attrs, std::vector<std::string>{"defaultNamingContext"});

  // The connection ends with the request; no Unbind is ever sent.
  EXPECT_TRUE(server.wait_closed(1));
  EXPECT_FALSE(server.saw_unbind());
}

TEST(ConnectWithBase, SendsCredentialsAsStoredAnAnonymousBindIncluded) {
  FakeLdapServer server(root_dse({{"defaultNamingContext", {"DC=x"}}}));
  EXPECT_EQ(connect_text(server_for(server.url(), "", "")), "base [DC=x]");
  EXPECT_EQ(connect_text(server_for(server.url(), " Administrator@dorvane.test ", " pass word ")), "base [DC=x]");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].dn, "");
  EXPECT_EQ(reqs[0].password, "");
  EXPECT_EQ(reqs[2].dn, " Administrator@dorvane.test ");
  EXPECT_EQ(reqs[2].password, " pass word ");
}

TEST(ConnectWithBase, TakesTheFirstValueOfTheAttributeInAnyCaseAsItStands) {
  struct Case {
    AttrValues attrs;
    std::string expected;
  };
  const std::string kNoBase = "Could not determine domain base DN from server";
  const Case cases[] = {
      {{{"defaultNamingContext", {" DC=spaced , DC=x "}}}, "base [ DC=spaced , DC=x ]"},
      {{{"defaultNamingContext", {""}}}, "base []"},
      {{{"other", {"x"}}, {"defaultNamingContext", {"DC=b"}}}, "base [DC=b]"},
      {{{"defaultNamingContext", {}}}, kNoBase},
      {{{"defaultnamingcontext", {"DC=x"}}}, "base [DC=x]"},
      {{{"namingContexts", {"DC=x"}}}, kNoBase},
      {{}, kNoBase},
  };
  for (const auto& c : cases) {
    FakeLdapServer server(root_dse(c.attrs));
    EXPECT_EQ(connect_text(server_for(server.url())), c.expected);
    EXPECT_TRUE(server.wait_closed(1));
    EXPECT_FALSE(server.saw_unbind());
  }
}

TEST(ConnectWithBase, FailsWithoutARootDseEntryOrWhenOnlyByteValuesCome) {
  FakeLdapServer none;  // answers the search with success and no entry
  EXPECT_EQ(connect_text(server_for(none.url())), "Could not determine domain base DN from server");
  // A value that is not UTF-8 is a byte value, never a text one.
  FakeLdapServer bytes(root_dse({{"defaultNamingContext", {"DC=\xFF"}}}));
  EXPECT_EQ(connect_text(server_for(bytes.url())), "Could not determine domain base DN from server");
}

TEST(ConnectWithBase, GivesTheRootDseSearchFailureUnchanged) {
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest) {
      s.entry(req.id, "", {{"defaultNamingContext", {"DC=x"}}});
      s.answer(req, 1, "", "00002020: Operation unavailable without authentication");
    } else {
      s.answer(req);
    }
  });
  EXPECT_EQ(connect_text(server_for(server.url())),
            "LDAP operation result: rc=1 (operationsError), dn: \"\", text: \"00002020: Operation unavailable "
            "without authentication\"");
  EXPECT_TRUE(server.wait_closed(1));
}

TEST(LdapConnect, AuthenticationFailuresCarryTheResultText) {
  struct Case {
    int rc;
    std::string matched, text, expected;
  };
  const Case cases[] = {
      {49, "", "80090308: LdapErr: DSID-0C09041C, comment: AcceptSecurityContext error, data 52e, v1db1",
       "Authentication failed: LDAP operation result: rc=49 (invalidCredentials), dn: \"\", text: \"80090308: "
       "LdapErr: DSID-0C09041C, comment: AcceptSecurityContext error, data 52e, v1db1\""},
      {8, "", "BindSimple: Transport encryption required.",
       "Authentication failed: LDAP operation result: rc=8 (strongerAuthRequired), dn: \"\", text: \"BindSimple: "
       "Transport encryption required.\""},
      {53, "DC=x", "no", "Authentication failed: LDAP operation result: rc=53 (unwillingToPerform), dn: \"DC=x\", text: \"no\""},
      {10, "", "", "Authentication failed: LDAP operation result: rc=10 (referral), dn: \"\", text: \"\""},
      {99, "", "odd", "Authentication failed: LDAP operation result: rc=99 (unknown), dn: \"\", text: \"odd\""},
  };
  for (const auto& c : cases) {
    FakeLdapServer server([&c](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op == op::kBindRequest)
        s.answer(req, c.rc, c.matched, c.text);
      else
        s.answer(req);
    });
    EXPECT_EQ(connect_text(server_for(server.url())), c.expected);
    // Nothing follows a refused bind, and the connection is closed without an Unbind.
    EXPECT_TRUE(server.wait_closed(1));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(server.saw_unbind());
  }
}

TEST(LdapConnect, BindWithoutAnAnswerIsBindFailed) {
  for (bool reset : {false, true}) {
    FakeLdapServer server([reset](const FakeRequest&, FakeLdapSession& s) {
      if (reset)
        s.reset();
      else
        s.close();
    });
    std::string text = connect_text(server_for(server.url()));
    EXPECT_EQ(text.rfind("Bind failed: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("Bind failed: ").size()) << text;
    if (reset) {
      EXPECT_NE(text.find("Connection reset by peer (os error 104)"), std::string::npos) << text;
    }
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].op, op::kBindRequest);
  }
}

TEST(LdapConnect, RefusedPortIsAConnectionFailureWithTheOsText) {
  EXPECT_EQ(connect_text(server_for("ldap://127.0.0.1:" + std::to_string(closed_port()))),
            "Connection failed: I/O error: Connection refused (os error 111)");
  EXPECT_EQ(connect_text(server_for("ldaps://127.0.0.1:" + std::to_string(closed_port()))),
            "Connection failed: I/O error: Connection refused (os error 111)");
}

TEST(LdapConnect, UrlFailuresAreConnectionFailuresWithoutTraffic) {
  struct Case {
    std::string url, expected;
  };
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
  for (const auto& c : cases) EXPECT_EQ(connect_text(server_for(c.url)), c.expected) << c.url;
}

TEST(LdapConnect, UrlsAreCleanedUpAndTheSchemeLowerCased) {
  FakeLdapServer server(root_dse({{"defaultNamingContext", {"DC=x"}}}));
  std::string port = std::to_string(server.port());
  for (const std::string& url : {" \tLDAP://127.0.0.1:" + port + "/ \n", "ldap://127.0.\t0.1:" + port,
                                 "ldap://user:pw@127.0.0.1:" + port + "/dc=x??sub#f", "ldap://localhost:" + port})
    EXPECT_EQ(connect_text(server_for(url)), "base [DC=x]") << url;
}

// --- ldapi ---------------------------------------------------------------------------------

// A Unix-socket listener that accepts one connection and keeps it until destroyed.
class UnixListener {
 public:
  explicit UnixListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] ? 1 : 0));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 4) == 0;
  }
  ~UnixListener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::string open_text(const std::string& url) {
  std::string out = "(did not finish)";
  test::run_io([&]() -> asio::awaitable<void> {
    auto t = co_await open_transport(url, false);
    out = t ? "open" : t.error();
  });
  return out;
}

TEST(OpenTransport, LdapiConnectsToPercentDecodedAndAbstractSocketPaths) {
  test::TempFile dir("unused", "");
  std::string path = dir.dir() + "/ldapi";
  UnixListener file_socket(path);
  ASSERT_TRUE(file_socket.ok());
  std::string encoded;
  for (char c : path) encoded += (c == '/') ? std::string("%2F") : std::string(1, c);
  EXPECT_EQ(open_text("ldapi://" + encoded), "open");
  EXPECT_EQ(open_text("LDAPI://" + encoded + ":389/ignored"), "open");

  std::string name = "dorvane-test-" + std::to_string(::getpid());
  UnixListener abstract(std::string(1, '\0') + name);
  ASSERT_TRUE(abstract.ok());
  EXPECT_EQ(open_text("ldapi://%00" + name), "open");

  EXPECT_EQ(open_text("ldapi://%2Fnonexistent%2Fdorvane%2Fldapi"),
            "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(open_text("ldapi://%00no-such-" + name), "I/O error: Connection refused (os error 111)");
  // A path longer than a socket address holds, or one with a NUL inside, would reach some
  // other socket: refused instead.
  EXPECT_EQ(open_text("ldapi://%2F" + std::string(120, 'a')), "I/O error: File name too long (os error 36)");
  EXPECT_EQ(open_text("ldapi://" + encoded + "%00x"), "I/O error: Invalid argument (os error 22)");
}

TEST(EndpointsFromAddrinfo, KeepsTheResolversOrderAndNeedsOneInternetAddress) {
  EXPECT_EQ(endpoints_from_addrinfo(nullptr).error(), "I/O error: could not resolve to any address");

  sockaddr_un unix_addr{};
  unix_addr.sun_family = AF_UNIX;
  addrinfo unix_only{};
  unix_only.ai_family = AF_UNIX;
  unix_only.ai_addr = reinterpret_cast<sockaddr*>(&unix_addr);
  unix_only.ai_addrlen = sizeof unix_addr;
  EXPECT_EQ(endpoints_from_addrinfo(&unix_only).error(), "I/O error: could not resolve to any address");

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(636);
  v6.sin6_addr = in6addr_loopback;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(636);
  v4.sin_addr.s_addr = htonl(0x7f000002);
  addrinfo second{};
  second.ai_family = AF_INET;
  second.ai_addr = reinterpret_cast<sockaddr*>(&v4);
  second.ai_addrlen = sizeof v4;
  addrinfo first{};
  first.ai_family = AF_INET6;
  first.ai_addr = reinterpret_cast<sockaddr*>(&v6);
  first.ai_addrlen = sizeof v6;
  first.ai_next = &unix_only;
  unix_only.ai_next = &second;
  auto eps = endpoints_from_addrinfo(&first);
  ASSERT_TRUE(eps.ok());
  ASSERT_EQ(eps->size(), 2u);
  EXPECT_EQ((*eps)[0].address().to_string(), "::1");
  EXPECT_EQ((*eps)[1].address().to_string(), "127.0.0.2");
  EXPECT_EQ((*eps)[1].port(), 636);
}

TEST(ResolveTcp, TakesAddressLiteralsWithoutTheResolver) {
  auto v4 = resolve_tcp("127.0.0.2", 389);
  ASSERT_TRUE(v4.ok());
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ(v4->front().address().to_string(), "127.0.0.2");
  EXPECT_EQ(v4->front().port(), 389);
  auto v6 = resolve_tcp("[::1]", 636);
  ASSERT_TRUE(v6.ok());
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ(v6->front().address().to_string(), "::1");
}

TEST(TcpConnect, ConnectsToALiteralAddressWithoutNagleDelay) {
  // A request written right after another must not wait for the server's delayed
  // acknowledgement: the socket comes with TCP_NODELAY set.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  std::string out = "(did not finish)";
  bool no_delay = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await tcp_connect("127.0.0.1", port);
        if (!socket) {
          out = socket.error();
          co_return;
        }
        asio::ip::tcp::no_delay option;
        socket->get_option(option);
        no_delay = option.value();
        out = "connected to " + std::to_string(socket->remote_endpoint().port());
      },
      asio::detached);
  io.run();
  EXPECT_EQ(out, "connected to " + std::to_string(port));
  EXPECT_TRUE(no_delay);
}

// --- name resolution in a network of its own -------------------------------------------------

// These run only inside the namespace that NameResolution.RunsInAnIsolatedNetwork sets up:
// only loopback, and an /etc/hosts of the test's own. The machine's resolver is never asked
// about a real outside name.
TEST(DISABLED_InIsolatedNetwork, AnUnresolvableNameFailsTheLookup) {
  std::string text = connect_text(server_for("ldap://nowhere.dorvane.invalid:389"));
  const std::string prefix = "Connection failed: I/O error: failed to lookup address information: ";
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_GT(text.size(), prefix.size()) << text;
}

TEST(DISABLED_InIsolatedNetwork, EachResolvedAddressIsTriedInOrder) {
  // dc.dorvane.invalid is ::1 and then 127.0.0.1; the server listens on 127.0.0.1 only.
  FakeLdapServer server(root_dse({{"defaultNamingContext", {"DC=x"}}}));
  auto addrs = resolve_tcp("dc.dorvane.invalid", server.port());
  ASSERT_TRUE(addrs.ok()) << addrs.error();
  ASSERT_EQ(addrs->size(), 2u);
  EXPECT_TRUE((*addrs)[0].address().is_v6());
  EXPECT_TRUE((*addrs)[1].address().is_v4());
  EXPECT_EQ(connect_text(server_for("ldap://dc.dorvane.invalid:" + std::to_string(server.port()))), "base [DC=x]");
  // When every address refuses, the last failure is the one reported.
  EXPECT_EQ(connect_text(server_for("ldap://dc.dorvane.invalid:" + std::to_string(closed_port()))),
            "Connection failed: I/O error: Connection refused (os error 111)");
}

TEST(NameResolution, RunsInAnIsolatedNetwork) {
  if (std::system("unshare -mn true >/dev/null 2>&1") != 0) GTEST_SKIP() << "cannot create network namespaces here";
  test::TempFile hosts("hosts", "127.0.0.1 localhost\n::1 dc.dorvane.invalid\n127.0.0.1 dc.dorvane.invalid\n");
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string cmd = "unshare -mn sh -c 'mount --bind \"$1\" /etc/hosts && ip link set lo up && exec \"$2\" "
                    "--gtest_also_run_disabled_tests --gtest_filter=DISABLED_InIsolatedNetwork.*' sh '" +
                    hosts.path() + "' '" + self + "' > '" + hosts.dir() + "/out' 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream in(hosts.dir() + "/out");
  std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 2 tests"), std::string::npos) << output;
}

// --- the real domain controller ----------------------------------------------------------------

TEST(TestDcConnect, ReachesTheDirectoryOverAllThreeSchemes) {
  DORVANE_REQUIRE_TESTDC(dc);
  const std::string expected = "base [" + dc.base_dn + "]";
  EXPECT_EQ(connect_text(dc.target(dc.ldap_url)), expected);
  EXPECT_EQ(connect_text(dc.target(dc.ldaps_url, /*skip_tls=*/true)), expected);
  EXPECT_EQ(connect_text(dc.target(dc.ldapi_url)), expected);
  // skip_tls has no meaning without TLS.
  EXPECT_EQ(connect_text(dc.target(dc.ldap_url, true)), expected);
  // The scheme in capitals, blanks around the URL and a tab inside it.
  ASSERT_TRUE(starts_with(dc.ldaps_url, "ldaps://"));
  std::string messy = " \tLDAPS" + dc.ldaps_url.substr(5) + "\n";
  messy.insert(messy.size() - 3, "\t");
  EXPECT_EQ(connect_text(dc.target(messy, true)), expected) << messy;
}

TEST(TestDcConnect, AcceptsTheUpnAndAnAnonymousBind) {
  DORVANE_REQUIRE_TESTDC(dc);
  ldap::ConnectTarget upn = dc.target(dc.ldap_url);
  upn.bind_dn = dc.bind_upn;
  EXPECT_EQ(connect_text(upn), "base [" + dc.base_dn + "]");
  // The root DSE can be read anonymously.
  ldap::ConnectTarget anonymous = dc.target(dc.ldap_url);
  anonymous.bind_dn.clear();
  anonymous.bind_password.clear();
  EXPECT_EQ(connect_text(anonymous), "base [" + dc.base_dn + "]");
}

TEST(TestDcConnect, AWrongPasswordIsInvalidCredentials) {
  DORVANE_REQUIRE_TESTDC(dc);
  for (const std::string& url : {dc.ldap_url, dc.ldapi_url}) {
    ldap::ConnectTarget s = dc.target(url);
    s.bind_password = "not the password";
    std::string text = connect_text(s);
    EXPECT_TRUE(starts_with(text, "Authentication failed: LDAP operation result: rc=49 (invalidCredentials), dn: \"\", text: \""))
        << text;
    EXPECT_NE(text.find("data 52e"), std::string::npos) << text;
  }
}

TEST(TestDcConnect, VerifyingItsSelfIssuedCertificateFails) {
  DORVANE_REQUIRE_TESTDC(dc);
  // Samba's own certificate: issued by a CA nobody trusts, sent without it, no subjectAltName.
  std::string text = connect_text(dc.target(dc.ldaps_url));
  EXPECT_TRUE(starts_with(text, "Connection failed: native TLS error: error:0A000086:SSL routines::certificate verify failed ("))
      << text;
}

TEST(StrictTestDcConnect, VerifiesTheCertificateAgainstItsCaAndTheAddress) {
  DORVANE_REQUIRE_STRICT_TESTDC(dc);
  {
    test::ScopedEnv trust("SSL_CERT_FILE", dc.ca_file);
    EXPECT_EQ(connect_text(dc.target(dc.ldaps_url)), "base [" + dc.base_dn + "]");
  }
  // Without its CA among the trusted roots the same connection fails.
  std::string text = connect_text(dc.target(dc.ldaps_url));
  EXPECT_EQ(text,
            "Connection failed: native TLS error: error:0A000086:SSL routines::certificate verify failed (unable to get "
            "local issuer certificate)");
}

TEST(StrictTestDcConnect, RefusesSimpleBindsWithoutTls) {
  DORVANE_REQUIRE_STRICT_TESTDC(dc);
  std::string text = connect_text(dc.target(dc.ldap_url));
  EXPECT_TRUE(starts_with(text, "Authentication failed: LDAP operation result: rc=8 (strongerAuthRequired), dn: \"\", text: \""))
      << text;
  EXPECT_EQ(connect_text(dc.target(dc.ldaps_url, true)), "base [" + dc.base_dn + "]");
}

}  // namespace
}  // namespace dorvane::directory
