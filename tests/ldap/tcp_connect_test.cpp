// TCP connections: the addresses a name resolves to, in the resolver's order, address literals
// without the resolver, the socket options, and name resolution in a network namespace of the
// test's own.
#include "ldap/tcp_connect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_ldap_server.hpp"
#include "support/ldap_connect.hpp"
#include "support/loopback.hpp"
#include "support/tls_test_server.hpp"

namespace dorvane::ldap {
namespace {

namespace asio = boost::asio;
using test::FakeLdapServer;
using test::ldap_connect_text;
using test::root_dse_script;
using test::target_for;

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
  std::string text = ldap_connect_text(target_for("ldap://nowhere.dorvane.invalid:389"));
  const std::string prefix = "Connection failed: I/O error: failed to lookup address information: ";
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_GT(text.size(), prefix.size()) << text;
}

TEST(DISABLED_InIsolatedNetwork, EachResolvedAddressIsTriedInOrder) {
  // dc.dorvane.invalid is ::1 and then 127.0.0.1; the server listens on 127.0.0.1 only.
  FakeLdapServer server(root_dse_script({{"defaultNamingContext", {"DC=x"}}}));
  auto addrs = resolve_tcp("dc.dorvane.invalid", server.port());
  ASSERT_TRUE(addrs.ok()) << addrs.error();
  ASSERT_EQ(addrs->size(), 2u);
  EXPECT_TRUE((*addrs)[0].address().is_v6());
  EXPECT_TRUE((*addrs)[1].address().is_v4());
  EXPECT_EQ(ldap_connect_text(target_for("ldap://dc.dorvane.invalid:" + std::to_string(server.port()))), "base [DC=x]");
  // When every address refuses, the last failure is the one reported.
  EXPECT_EQ(ldap_connect_text(target_for("ldap://dc.dorvane.invalid:" + std::to_string(test::free_port()))),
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

}  // namespace
}  // namespace dorvane::ldap
