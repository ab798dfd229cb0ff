// The LDAPS certificate probe against local TLS servers with certificates made here: the days
// left (and the printed expiry) for valid, nearly expired and expired certificates, the server
// name sent only for names, a closed port, a listener that never answers, one that trickles
// its answer, and the test DC. The probe always dials port 636, so each server listens at 636
// on a loopback address of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ldap/cert_probe.hpp"
#include "ldap/limits.hpp"
#include "support/loopback.hpp"
#include "support/testdc.hpp"
#include "support/tls_test_server.hpp"

namespace dorvane::ldap {
namespace {

using test::CertSpec;
using test::TlsTestServer;

constexpr long kHour = 3600;

// The not-after time of a PEM certificate as OpenSSL prints it.
std::string printed_not_after(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (x == nullptr) return "?";
  BIO* out = BIO_new(BIO_s_mem());
  ASN1_TIME_print(out, X509_get0_notAfter(x));
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(out);
  X509_free(x);
  return text;
}

TEST(LdapsProbe, DaysLeftOfValidNearlyExpiredAndExpiredCertificates) {
  struct Case {
    const char* address;
    long to_days, to_secs;
    int32_t days_left;
  };
  const std::vector<Case> cases = {
      {"127.0.0.10", 400, kHour, 400},
      {"127.0.0.11", 30, 6 * kHour, 30},
      {"127.0.0.12", 0, -12 * kHour, 0},
      {"127.0.0.13", 0, -36 * kHour, -1},
  };
  for (const auto& c : cases) {
    CertSpec spec{"dc.probe.test", {"DNS:dc.probe.test"}, -500, c.to_days, 0, c.to_secs};
    auto cert = test::make_self_signed(spec);
    TlsTestServer server(cert, "", 0, c.address, kLdapsPort);
    auto probed = ldaps_probe(c.address);
    ASSERT_TRUE(probed.ok()) << c.address << ": " << probed.error();
    EXPECT_EQ(probed->days_left, c.days_left) << c.address;
    EXPECT_EQ(probed->expires, printed_not_after(cert.cert_pem)) << c.address;
    EXPECT_TRUE(std::regex_match(probed->expires, std::regex(R"([A-Z][a-z]{2} [ 0-9][0-9] \d\d:\d\d:\d\d \d{4} GMT)")))
        << probed->expires;
    // An IP literal is not sent as the server name.
    auto hellos = server.hellos();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_FALSE(hellos[0].server_name.has_value());
  }
}

TEST(LdapsProbe, AHostNameIsSentAsTheServerNameAndAnIpv6LiteralIsNot) {
  auto cert = test::make_self_signed({"localhost", {"DNS:localhost"}, -1, 100, 0, kHour});
  for (const char* host : {"localhost", "::1"}) {
    const std::string bind = std::string(host) == "localhost" ? "127.0.0.1" : "::1";
    std::optional<TlsTestServer> server;
    try {
      server.emplace(cert, "", 0, bind, kLdapsPort);
    } catch (const std::runtime_error& e) {
      GTEST_SKIP() << "port 636 of " << bind << " is taken: " << e.what();
    }
    auto probed = ldaps_probe(host);
    ASSERT_TRUE(probed.ok()) << host << ": " << probed.error();
    EXPECT_EQ(probed->days_left, 100) << host;
    auto hellos = server->hellos();
    ASSERT_EQ(hellos.size(), 1u);
    if (std::string(host) == "localhost")
      EXPECT_EQ(hellos[0].server_name, "localhost");
    else
      EXPECT_FALSE(hellos[0].server_name.has_value());
  }
}

TEST(LdapsProbe, NothingListeningIsPortUnreachable) {
  auto probed = ldaps_probe(test::free_loopback_address(kLdapsPort));
  ASSERT_FALSE(probed.ok());
  EXPECT_EQ(probed.error(), "port 636 unreachable: Connection refused");
}

TEST(LdapsProbe, AListenerThatNeverAnswersEndsAtTheReadTimeout) {
  // The kernel completes the connection into the backlog; nobody ever reads the ClientHello.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kLdapsPort);
  ::inet_pton(AF_INET, "127.0.0.15", &a.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto probed = ldaps_probe("127.0.0.15");
  ::close(fd);
  ASSERT_FALSE(probed.ok());
  EXPECT_EQ(probed.error(), "TLS handshake failed: Resource temporarily unavailable (no answer within 5 s)");
}

// A listener on port 636 of `address` that answers every connection with the header of a
// 16 KB TLS handshake record and then one byte of it every `pace`, until it is destroyed: each
// read of the client gets a byte well within any per-read time-out.
class TricklingListener {
 public:
  TricklingListener(const char* address, std::chrono::milliseconds pace) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kLdapsPort);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("cannot listen on port 636");
    thread_ = std::thread([this, pace] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      const char header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
      bool open = ::send(c, header, sizeof header, MSG_NOSIGNAL) == sizeof header;
      while (open && !stop_) {
        std::this_thread::sleep_for(pace);
        open = ::send(c, "\x02", 1, MSG_NOSIGNAL) == 1;
        if (open) ++trickled_;
      }
      ::close(c);
    });
  }
  ~TricklingListener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // ends an accept that never came
    thread_.join();
    ::close(fd_);
  }
  int trickled() const { return trickled_; }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> trickled_{0};
};

// The connect and the handshake have one deadline together, however the server spreads its
// bytes: a byte every 200 ms keeps every read busy, and the probe still ends at its deadline.
TEST(LdapsProbe, AListenerThatTricklesItsAnswerEndsAtTheProbesDeadline) {
  using namespace std::chrono_literals;
  std::optional<Result<CertExpiry>> probed;
  std::chrono::steady_clock::duration took{};
  int trickled = 0;
  {
    TricklingListener trickling("127.0.0.20", 200ms);
    auto start = std::chrono::steady_clock::now();
    probed.emplace(ldaps_probe("127.0.0.20", 1500ms));
    took = std::chrono::steady_clock::now() - start;
    trickled = trickling.trickled();
  }
  ASSERT_FALSE(probed->ok());
  EXPECT_EQ(probed->error(), "TLS handshake failed: Resource temporarily unavailable (no answer within 1500 ms)");
  EXPECT_GE(took, 1400ms);
  // A time-out per read would never end while the bytes keep coming.
  EXPECT_LT(took, 5s);
  EXPECT_GE(trickled, 3);
}

TEST(LdapsProbe, TheTestDcRegisteredByItsAddress) {
  DORVANE_REQUIRE_TESTDC(dc);
  auto probed = ldaps_probe(dc.ip);
  ASSERT_TRUE(probed.ok()) << probed.error();
  EXPECT_GT(probed->days_left, 30);
  // The DC's own certificate file is the one served.
  std::string pem;
  if (FILE* f = std::fopen(dc.cert_file.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) pem.append(buf, n);
    std::fclose(f);
  }
  if (!pem.empty()) EXPECT_EQ(probed->expires, printed_not_after(pem));
}

}  // namespace
}  // namespace dorvane::ldap
