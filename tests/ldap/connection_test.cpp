// Opening a bound connection: the transport the URL names (ldapi sockets included), the bind
// and its failures against a scripted LDAP server, and the test DC over all three schemes.
#include "ldap/connection.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "ldap/messages.hpp"
#include "support/fake_ldap_server.hpp"
#include "support/ldap_connect.hpp"
#include "support/loopback.hpp"
#include "support/testdc.hpp"
#include "support/tls_test_server.hpp"

namespace dorvane::ldap {
namespace {

namespace asio = boost::asio;
using test::FakeLdapServer;
using test::FakeLdapSession;
using test::FakeRequest;
using test::ldap_connect_text;
using test::target_for;

// Searching backwards from position 0 can match only at the very start, so a prefix found later in
// the text does not count.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(LdapConnect, AuthenticationFailuresCarryTheResultText) {
  // The server sends rc, matched and text in its bind response; expected is the whole line the
  // client must build from them, with matched shown as dn.
  struct Case {
    int rc;
    std::string matched, text, expected;
  };
  // An empty matched DN or text still prints as a pair of quotes, and a code without a known name,
  // such as 99, prints as "unknown". Code 10 checks that a referral in answer to a bind counts as
  // a failed authentication and is not followed.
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
    // Requests other than the bind get a plain answer, so a client that wrongly carried on would
    // not stall here but would show up in the request count below.
    FakeLdapServer server([&c](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op == op::kBindRequest)
        s.answer(req, c.rc, c.matched, c.text);
      else
        s.answer(req);
    });
    EXPECT_EQ(ldap_connect_text(target_for(server.url())), c.expected);
    // Nothing follows a refused bind, and the connection is closed without an Unbind.
    EXPECT_TRUE(server.wait_closed(1));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(server.saw_unbind());
  }
}

TEST(LdapConnect, BindWithoutAnAnswerIsBindFailed) {
  // false ends the connection in an orderly way, true aborts it; both must be reported as a failed
  // bind rather than a refused one.
  for (bool reset : {false, true}) {
    FakeLdapServer server([reset](const FakeRequest&, FakeLdapSession& s) {
      if (reset)
        s.reset();
      else
        s.close();
    });
    std::string text = ldap_connect_text(target_for(server.url()));
    EXPECT_EQ(text.rfind("Bind failed: ", 0), 0u) << text;
    // Something has to follow the prefix. The exact wording is pinned only for the reset, where it
    // is the system's error text.
    EXPECT_GT(text.size(), std::string("Bind failed: ").size()) << text;
    if (reset) {
      EXPECT_NE(text.find("Connection reset by peer (os error 104)"), std::string::npos) << text;
    }
    // Stops the test here on a wrong count, since the next line indexes the first request.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].op, op::kBindRequest);
  }
}

TEST(LdapConnect, RefusedPortIsAConnectionFailureWithTheOsText) {
  EXPECT_EQ(ldap_connect_text(target_for("ldap://127.0.0.1:" + std::to_string(test::free_port()))),
            "Connection failed: I/O error: Connection refused (os error 111)");
  // The TCP connect fails before any TLS handshake, so ldaps gives the same text as ldap.
  EXPECT_EQ(ldap_connect_text(target_for("ldaps://127.0.0.1:" + std::to_string(test::free_port()))),
            "Connection failed: I/O error: Connection refused (os error 111)");
}

// --- ldapi ---------------------------------------------------------------------------------

// A Unix-socket listener that accepts one connection and keeps it until destroyed.
class UnixListener {
 public:
  // Takes the raw socket path; a leading NUL selects Linux's abstract namespace. The path must fit
  // in sun_path.
  explicit UnixListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    // A file path counts its terminating NUL, but an abstract name is exactly the bytes within the
    // length, so an extra NUL would make it a different name. With sun_path at offset 2, "/tmp/x"
    // gives 2 + 6 + 1 = 9, and a NUL followed by "ab" gives 2 + 3 = 5.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] ? 1 : 0));
    // The kernel completes a client's connect while the backlog has room, so no accept call is
    // needed for the opens in this test.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 4) == 0;
  }
  ~UnixListener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Returns "open" or the transport's error text. The initial value survives only if the coroutine
// never reaches its assignment, which keeps a stalled open apart from a failed one.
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
  // A bare slash would end the host part of the URL, so each is escaped: "/tmp/a" becomes
  // "%2Ftmp%2Fa".
  for (char c : path) encoded += (c == '/') ? std::string("%2F") : std::string(1, c);
  EXPECT_EQ(open_text("ldapi://" + encoded), "open");
  // The scheme is matched without regard to case, and the port and trailing path do not change
  // which socket is opened.
  EXPECT_EQ(open_text("LDAPI://" + encoded + ":389/ignored"), "open");

  // Abstract names are not tied to a directory, so the process id keeps parallel test runs from
  // colliding.
  std::string name = "dorvane-test-" + std::to_string(::getpid());
  UnixListener abstract(std::string(1, '\0') + name);
  ASSERT_TRUE(abstract.ok());
  EXPECT_EQ(open_text("ldapi://%00" + name), "open");

  EXPECT_EQ(open_text("ldapi://%2Fnonexistent%2Fdorvane%2Fldapi"),
            "I/O error: No such file or directory (os error 2)");
  // An abstract name has no file to be missing, so an unused one is refused rather than reported
  // as not found.
  EXPECT_EQ(open_text("ldapi://%00no-such-" + name), "I/O error: Connection refused (os error 111)");
  // A path longer than a socket address holds, or one with a NUL inside, would reach some
  // other socket: refused instead.
  EXPECT_EQ(open_text("ldapi://%2F" + std::string(120, 'a')), "I/O error: File name too long (os error 36)");
  // The part before the NUL names a socket that is listening, so a path cut short there would
  // yield "open". The path in the check above is 121 bytes, while sun_path holds 108 on Linux.
  EXPECT_EQ(open_text("ldapi://" + encoded + "%00x"), "I/O error: Invalid argument (os error 22)");
}

// --- the real domain controller ----------------------------------------------------------------

TEST(TestDcConnect, ReachesTheDirectoryOverAllThreeSchemes) {
  DORVANE_REQUIRE_TESTDC(dc);
  const std::string expected = "base [" + dc.base_dn + "]";
  EXPECT_EQ(ldap_connect_text(dc.target(dc.ldap_url)), expected);
  EXPECT_EQ(ldap_connect_text(dc.target(dc.ldaps_url, /*skip_tls=*/true)), expected);
  EXPECT_EQ(ldap_connect_text(dc.target(dc.ldapi_url)), expected);
  // skip_tls has no meaning without TLS.
  EXPECT_EQ(ldap_connect_text(dc.target(dc.ldap_url, true)), expected);
  // The scheme in capitals, blanks around the URL and a tab inside it.
  ASSERT_TRUE(starts_with(dc.ldaps_url, "ldaps://"));
  // substr(5) drops the lowercase "ldaps" and keeps everything from "://" on.
  std::string messy = " \tLDAPS" + dc.ldaps_url.substr(5) + "\n";
  // Three characters from the end is just before the URL's last two characters and the newline: a
  // URL ending in "dc1" becomes "d", tab, "c1", newline.
  messy.insert(messy.size() - 3, "\t");
  EXPECT_EQ(ldap_connect_text(dc.target(messy, true)), expected) << messy;
}

TEST(TestDcConnect, AcceptsTheUpnAndAnAnonymousBind) {
  DORVANE_REQUIRE_TESTDC(dc);
  ldap::ConnectTarget upn = dc.target(dc.ldap_url);
  upn.bind_dn = dc.bind_upn;
  EXPECT_EQ(ldap_connect_text(upn), "base [" + dc.base_dn + "]");
  // The root DSE can be read anonymously.
  ldap::ConnectTarget anonymous = dc.target(dc.ldap_url);
  // Both are cleared because a simple bind is anonymous only when name and password are empty.
  anonymous.bind_dn.clear();
  anonymous.bind_password.clear();
  EXPECT_EQ(ldap_connect_text(anonymous), "base [" + dc.base_dn + "]");
}

TEST(TestDcConnect, AWrongPasswordIsInvalidCredentials) {
  DORVANE_REQUIRE_TESTDC(dc);
  // Covers a TCP and a Unix socket transport, which must report the refusal alike.
  for (const std::string& url : {dc.ldap_url, dc.ldapi_url}) {
    ldap::ConnectTarget s = dc.target(url);
    s.bind_password = "not the password";
    std::string text = ldap_connect_text(s);
    // The comparison stops at the opening quote of the text, as the rest is the server's own
    // wording; only its "data 52e" part is checked below.
    EXPECT_TRUE(starts_with(text, "Authentication failed: LDAP operation result: rc=49 (invalidCredentials), dn: \"\", text: \""))
        << text;
    EXPECT_NE(text.find("data 52e"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace dorvane::ldap
