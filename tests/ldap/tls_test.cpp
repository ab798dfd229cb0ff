/*
 * Runs TLS client handshakes against servers that the tests start themselves, and checks which
 * certificates are accepted, what the ClientHello carries and how failures read. The usual path is
 * to issue a certificate, start a TlsTestServer with it, call tls_roundtrip and inspect the
 * Roundtrip it returns. Trust comes from the environment, so SSL_CERT_FILE or SSL_CERT_DIR has to
 * be set before the client connects. The Ldaps tests put the TLS server in front of a fake LDAP
 * server and go through the whole connection, and the last tests do the same against a real domain
 * controller.
 */
#include "ldap/tls_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "ldap/connection.hpp"
#include "ldap/messages.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/ldap_connect.hpp"
#include "support/testdc.hpp"
#include "support/tls_test_server.hpp"

namespace dorvane::ldap {
namespace {

namespace asio = boost::asio;
using test::CertSpec;
using test::ldap_connect_text;
using test::TestCa;
using test::TlsTestServer;

// What one call of tls_roundtrip saw. `connected` speaks for the handshake alone: if the echo
// fails afterwards it stays true, with both strings empty.
struct Roundtrip {
  bool connected = false;
  std::string error;
  std::string echoed;
};

// Connects TCP to ip:port, then runs the client handshake naming `host`, and sends a few
// bytes through the echo server.
Roundtrip tls_roundtrip(uint16_t port, const std::string& host, bool skip_verify, const std::string& ip = "127.0.0.1") {
  Roundtrip out;
  bool done = test::run_io([&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(ip), port);
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // The prefix keeps a failed TCP connect from passing for a TLS failure, whose text starts
      // with "native TLS error: ".
      out.error = "tcp: " + ec.message();
      co_return;
    }
    auto transport = co_await tls_connect(std::move(socket), host, skip_verify);
    if (!transport) {
      out.error = transport.error();
      co_return;
    }
    out.connected = true;
    auto w = co_await (*transport)->write_all(asio::buffer(std::string_view("ping")));
    if (w.ec) co_return;
    // One read is taken as the whole answer. The four bytes of "ping" fit easily, and r.n gives
    // the length because nothing terminates the buffer.
    char buf[16];
    auto r = co_await (*transport)->read_some(asio::buffer(buf));
    if (!r.ec) out.echoed.assign(buf, r.n);
    (*transport)->close();
  });
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which this function
  // cannot do.
  EXPECT_TRUE(done) << "the TLS exchange did not finish";
  return out;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The size is compared first because the subtraction is unsigned: with 3 characters in `s` and 5
// in `tail` it would wrap to a huge offset, and compare would throw std::out_of_range.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A failed verification: OpenSSL's error text, then the verification result in parentheses.
void expect_verify_failure(const Roundtrip& r, const std::string& verify_result) {
  EXPECT_FALSE(r.connected);
  // Only the start and the end of the text are pinned, so whatever OpenSSL puts between them does
  // not matter.
  EXPECT_EQ(r.error.rfind("native TLS error: error:0A000086:SSL routines::certificate verify failed", 0), 0u) << r.error;
  EXPECT_TRUE(ends_with(r.error, " (" + verify_result + ")")) << r.error;
}

// Makes a CA of the test's own a trusted root while the test runs. The member order matters: the
// CA exists before its certificate is written, and the file before the variable names its path.
// Destruction runs backwards, so the variable's scope ends while the file object is still there.
class TlsWithTestCa : public ::testing::Test {
 protected:
  TestCa ca;
  test::TempFile ca_file{"ca.pem", ca.cert_pem()};
  test::ScopedEnv trust{"SSL_CERT_FILE", ca_file.path()};
};

TEST(TlsSelfSigned, IsRefusedWhenVerifyingAndAcceptedWhenSkipping) {
  // The certificate names the very host asked for, so the refusal below can't be put down to the
  // name.
  TlsTestServer server(test::make_self_signed({"localhost", {"DNS:localhost"}}));
  expect_verify_failure(tls_roundtrip(server.port(), "localhost", false), "self-signed certificate");
  auto skipped = tls_roundtrip(server.port(), "localhost", true);
  EXPECT_TRUE(skipped.connected) << skipped.error;
  EXPECT_EQ(skipped.echoed, "ping");
}

TEST(TlsSkipVerify, AcceptsExpiredCertificatesForOtherNames) {
  TestCa untrusted;
  // Wrong in three ways at once: the issuer is not trusted, the name is another host's, and both
  // ends of the validity period lie in the past.
  TlsTestServer server(untrusted.issue({"elsewhere", {"DNS:elsewhere.example"}, -30, -1}));
  auto r = tls_roundtrip(server.port(), "dc1.dorvane.test", true);
  EXPECT_TRUE(r.connected) << r.error;
  EXPECT_EQ(r.echoed, "ping");
  // Skipping verification still sends the server name.
  ASSERT_FALSE(server.hellos().empty());
  EXPECT_EQ(server.hellos().back().server_name, "dc1.dorvane.test");
}

TEST(TlsUntrustedIssuer, FailsVerificationWithTheResultInParentheses) {
  TestCa untrusted;
  // Name and host agree, which leaves the issuer as the reason. This CA is never put in
  // SSL_CERT_FILE, and the result differs from the one for a self-signed certificate.
  TlsTestServer server(untrusted.issue({"localhost", {"DNS:localhost"}}));
  expect_verify_failure(tls_roundtrip(server.port(), "localhost", false), "unable to get local issuer certificate");
}

TEST_F(TlsWithTestCa, TrustsRootsNamedBySslCertFile) {
  TlsTestServer server(ca.issue({"localhost", {"DNS:localhost"}}));
  auto r = tls_roundtrip(server.port(), "localhost", false);
  EXPECT_TRUE(r.connected) << r.error;
  EXPECT_EQ(r.echoed, "ping");
  EXPECT_EQ(server.handshakes_completed(), 1);
}

TEST(TlsTrustDirectory, TrustsRootsNamedBySslCertDir) {
  TestCa ca;
  // OpenSSL finds a root in a directory by its file name, the hash of the subject followed by a
  // number that starts at 0. Under another name the certificate would not be found.
  test::TempFile hashed(ca.subject_hash() + ".0", ca.cert_pem());
  test::ScopedEnv dir("SSL_CERT_DIR", hashed.dir());
  TlsTestServer server(ca.issue({"localhost", {"DNS:localhost"}}));
  auto r = tls_roundtrip(server.port(), "localhost", false);
  EXPECT_TRUE(r.connected) << r.error;
}

struct NameCase {
  std::vector<std::string> alt_names;
  std::string host;
  std::string failure;  // empty: the handshake succeeds
};

// TlsWithTestCa already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class TlsNameCheck : public TlsWithTestCa, public ::testing::WithParamInterface<NameCase> {};

TEST_P(TlsNameCheck, MatchesWholeLabelWildcardsAndAddressesOnly) {
  const auto& c = GetParam();
  // The first field matches none of the hosts in the table, so a success has to come from the
  // alternative names.
  TlsTestServer server(ca.issue({"Dorvane test server", c.alt_names}));
  auto r = tls_roundtrip(server.port(), c.host, false);
  if (c.failure.empty()) {
    EXPECT_TRUE(r.connected) << c.host << ": " << r.error;
  } else {
    expect_verify_failure(r, c.failure);
  }
}

// The wildcard *.dorvane.test stands for exactly one label: it covers dc1.dorvane.test, but
// neither a.dc1.dorvane.test, with two labels in its place, nor dorvane.test, with none. Case is
// ignored, and a match may come from a later entry than the first. The failure text tells which
// check ran, the one for names or the one for addresses. In the last row localhost fails although
// the connection really goes to the certificate's address.
INSTANTIATE_TEST_SUITE_P(
    Table, TlsNameCheck,
    ::testing::Values(
        NameCase{{"DNS:dc1.dorvane.test"}, "dc1.dorvane.test", ""},
        NameCase{{"DNS:dc1.dorvane.test"}, "DC1.Dorvane.TEST", ""},
        NameCase{{"DNS:other.test", "DNS:dc1.dorvane.test"}, "dc1.dorvane.test", ""},
        NameCase{{"DNS:other.test"}, "dc1.dorvane.test", "hostname mismatch"},
        NameCase{{"DNS:*.dorvane.test"}, "dc1.dorvane.test", ""},
        NameCase{{"DNS:*.dorvane.test"}, "a.dc1.dorvane.test", "hostname mismatch"},
        NameCase{{"DNS:*.dorvane.test"}, "dorvane.test", "hostname mismatch"},
        // A wildcard counts only as a whole left-most label.
        NameCase{{"DNS:dc*.dorvane.test"}, "dc1.dorvane.test", "hostname mismatch"},
        NameCase{{"DNS:*1.dorvane.test"}, "dc1.dorvane.test", "hostname mismatch"},
        NameCase{{"DNS:dc1.*.test"}, "dc1.dorvane.test", "hostname mismatch"},
        // An address literal is checked against the certificate's addresses only.
        NameCase{{"IP:127.0.0.1"}, "127.0.0.1", ""},
        NameCase{{"DNS:localhost"}, "127.0.0.1", "IP address mismatch"},
        NameCase{{"DNS:127.0.0.1"}, "127.0.0.1", "IP address mismatch"},
        NameCase{{"IP:127.0.0.2"}, "127.0.0.1", "IP address mismatch"},
        NameCase{{"IP:127.0.0.1"}, "localhost", "hostname mismatch"}));

TEST_F(TlsWithTestCa, ChecksIpv6LiteralsWrittenInBrackets) {
  // Held by pointer so that the server can be built inside the try block and still be there after
  // it.
  std::unique_ptr<TlsTestServer> server;
  try {
    server = std::make_unique<TlsTestServer>(ca.issue({"v6", {"IP:::1"}}), "", 0, "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  // The brackets belong to the host as a URL writes it; `ip` goes to make_address, which takes the
  // bare form.
  auto r = tls_roundtrip(server->port(), "[::1]", false, "::1");
  EXPECT_TRUE(r.connected) << r.error;
  ASSERT_FALSE(server->hellos().empty());
  EXPECT_EQ(server->hellos().back().server_name, std::nullopt);
  // Same listening address, but a certificate for ::2, so the bracketed literal is really compared
  // and not merely let through.
  TlsTestServer other(ca.issue({"v6", {"IP:::2"}}), "", 0, "::1");
  expect_verify_failure(tls_roundtrip(other.port(), "[::1]", false, "::1"), "IP address mismatch");
}

TEST_F(TlsWithTestCa, RefusesCertificatesOutsideTheirValidity) {
  // The two numbers bound the validity relative to now: -30 to -1 has already ended, while 1 to 30
  // below has not begun.
  TlsTestServer expired(ca.issue({"localhost", {"DNS:localhost"}, -30, -1}));
  expect_verify_failure(tls_roundtrip(expired.port(), "localhost", false), "certificate has expired");
  TlsTestServer future(ca.issue({"localhost", {"DNS:localhost"}, 1, 30}));
  expect_verify_failure(tls_roundtrip(future.port(), "localhost", false), "certificate is not yet valid");
}

TEST_F(TlsWithTestCa, ClientHelloOffersTls12AndUpWithoutWeakSuites) {
  // Both entries are needed, since the same certificate must satisfy a handshake by name and one
  // by address.
  TlsTestServer server(ca.issue({"localhost", {"DNS:localhost", "IP:127.0.0.1"}}));
  ASSERT_TRUE(tls_roundtrip(server.port(), "localhost", false).connected);
  ASSERT_TRUE(tls_roundtrip(server.port(), "127.0.0.1", false).connected);
  auto hellos = server.hellos();
  ASSERT_EQ(hellos.size(), 2u);
  // Server name indication for a name, none for an address.
  EXPECT_EQ(hellos[0].server_name, "localhost");
  EXPECT_EQ(hellos[1].server_name, std::nullopt);
  // TLS 1.2 at the lowest, TLS 1.3 on top.
  EXPECT_EQ(hellos[0].versions, (std::vector<uint16_t>{0x0304, 0x0303}));
  ASSERT_FALSE(hellos[0].cipher_names.empty());
  // In OpenSSL's naming only TLS 1.3 suites start with "TLS_". The flag shows that older suites
  // were offered too; without them the search for banned words would prove little.
  bool has_tls12_suite = false;
  for (const auto& name : hellos[0].cipher_names) {
    if (name.rfind("TLS_", 0) != 0) has_tls12_suite = true;
    // Matched as substrings, so "DES" also catches a name such as DES-CBC3-SHA.
    for (const char* banned : {"NULL", "MD5", "DES", "RC4", "IDEA", "SEED", "DSS", "SRP", "PSK", "ADH", "AECDH"})
      EXPECT_EQ(name.find(banned), std::string::npos) << name;
  }
  EXPECT_TRUE(has_tls12_suite);
}

TEST_F(TlsWithTestCa, WritingToAVanishedPeerFailsWithoutSigpipe) {
  // The test process ignores SIGPIPE; put the default (fatal) action back so that a write
  // that raised it would end this test.
  struct DefaultSigpipe {
    DefaultSigpipe() { std::signal(SIGPIPE, SIG_DFL); }
    // Ignoring the signal again is left to the destructor, so that it happens however the test
    // body ends.
    ~DefaultSigpipe() { std::signal(SIGPIPE, SIG_IGN); }
  } restore;
  auto server = std::make_unique<TlsTestServer>(ca.issue({"localhost", {"DNS:localhost"}}));
  boost::system::error_code write_error;
  bool done = test::run_io([&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server->port());
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    auto transport = co_await tls_connect(std::move(socket), "localhost", false);
    if (!transport) {
      // ASSERT macros contain a plain return, which a coroutine may not use, so the failure is
      // recorded and the coroutine left by hand.
      ADD_FAILURE() << transport.error();
      co_return;
    }
    server.reset();  // the peer goes away without a word
    // The first writes may succeed, as they need only reach the kernel's send buffer. Hence up to
    // 100 rounds, 1,638,400 bytes in all, with each result replacing the one before.
    std::string chunk(16384, 'x');
    // Written until EPIPE: a reset from the peer may be reported once first.
    for (int i = 0; i < 100 && write_error != asio::error::broken_pipe; ++i)
      write_error = (co_await (*transport)->write_all(asio::buffer(chunk))).ec;
  });
  EXPECT_TRUE(done);
  // EPIPE, which would have been SIGPIPE had the write not said MSG_NOSIGNAL.
  EXPECT_EQ(write_error, boost::asio::error::broken_pipe) << write_error.message();
}

TEST(TlsPeer, ThatIsNotTlsFailsTheHandshakeWithoutAVerificationResult) {
  test::FakeLdapServer plain;  // speaks LDAP, closes on the ClientHello it cannot decode
  auto r = tls_roundtrip(plain.port(), "localhost", false);
  EXPECT_FALSE(r.connected);
  EXPECT_EQ(r.error.rfind("native TLS error: ", 0), 0u) << r.error;
  // Verification results are appended as " (...)". The handshake breaks off before there is a
  // certificate to judge, so nothing may follow.
  EXPECT_EQ(r.error.find(" ("), std::string::npos) << r.error;
}

// ldaps:// end to end: TLS in front of the fake LDAP server.
class Ldaps : public TlsWithTestCa {
 protected:
  // The tests hand this server's port to TlsTestServer, so requests() lists what came through the
  // TLS stream.
  test::FakeLdapServer ldap{test::root_dse_script({{"defaultNamingContext", {"DC=dorvane,DC=test"}}})};

  // Bound, then one search over the same TLS stream: the root DSE's naming context.
  std::string connect(const std::string& url, bool skip_tls) {
    ConnectTarget target = test::target_for(url);
    // Drops the certificate check, not TLS itself: an ldaps URL still runs the handshake.
    target.skip_tls = skip_tls;
    return test::ldap_connect_text(target);
  }
};

TEST_F(Ldaps, BindsAndReadsTheBaseDnThroughVerifiedTls) {
  TlsTestServer tls(ca.issue({"localhost", {"DNS:localhost"}}), "", ldap.port());
  EXPECT_EQ(connect("ldaps://localhost:" + std::to_string(tls.port()), false), "base [DC=dorvane,DC=test]");
  auto reqs = ldap.requests();
  // The bind and then the search for the naming context, with nothing sent in between.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].op, op::kBindRequest);
  EXPECT_EQ(reqs[0].password, "secret");
  EXPECT_EQ(tls.hellos().back().server_name, "localhost");
}

TEST_F(Ldaps, SkipTlsConnectsDespiteABadCertificateAndOtherwiseNothingIsSent) {
  TlsTestServer tls(test::make_self_signed({"wrong", {"DNS:wrong.example"}, -30, -1}), "", ldap.port());
  std::string url = "ldaps://127.0.0.1:" + std::to_string(tls.port());
  // The refused attempt has to come first: the successful one below fills requests(), which must
  // still be empty when it is checked.
  std::string refused = connect(url, false);
  EXPECT_EQ(refused.rfind("Connection failed: native TLS error: ", 0), 0u) << refused;
  EXPECT_TRUE(ldap.requests().empty());
  EXPECT_EQ(connect(url, true), "base [DC=dorvane,DC=test]");
}

// --- the real domain controller ----------------------------------------------------------------

TEST(TestDcConnect, VerifyingItsSelfIssuedCertificateFails) {
  DORVANE_REQUIRE_TESTDC(dc);
  // Samba's own certificate: issued by a CA nobody trusts, sent without it, no subjectAltName.
  std::string text = ldap_connect_text(dc.target(dc.ldaps_url));
  // Compared only up to the parenthesis, which leaves open which verification result is given.
  EXPECT_TRUE(starts_with(text, "Connection failed: native TLS error: error:0A000086:SSL routines::certificate verify failed ("))
      << text;
}

TEST(StrictTestDcConnect, VerifiesTheCertificateAgainstItsCaAndTheAddress) {
  DORVANE_REQUIRE_STRICT_TESTDC(dc);
  {
    // The braces end the variable's scope before the second connection. That one fails only if the
    // trusted roots are looked up anew and not kept from the first.
    test::ScopedEnv trust("SSL_CERT_FILE", dc.ca_file);
    EXPECT_EQ(ldap_connect_text(dc.target(dc.ldaps_url)), "base [" + dc.base_dn + "]");
  }
  // Without its CA among the trusted roots the same connection fails.
  std::string text = ldap_connect_text(dc.target(dc.ldaps_url));
  EXPECT_EQ(text,
            "Connection failed: native TLS error: error:0A000086:SSL routines::certificate verify failed (unable to get "
            "local issuer certificate)");
}

TEST(StrictTestDcConnect, RefusesSimpleBindsWithoutTls) {
  DORVANE_REQUIRE_STRICT_TESTDC(dc);
  std::string text = ldap_connect_text(dc.target(dc.ldap_url));
  EXPECT_TRUE(starts_with(text, "Authentication failed: LDAP operation result: rc=8 (strongerAuthRequired), dn: \"\", text: \""))
      << text;
  // Over TLS the same server lets the bind through, so the refusal above was about the unprotected
  // connection. Its CA is not set as trusted here, hence the `true` that skips verification.
  EXPECT_EQ(ldap_connect_text(dc.target(dc.ldaps_url, true)), "base [" + dc.base_dn + "]");
}

}  // namespace
}  // namespace dorvane::ldap
