#include "ldap/cert_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "ldap/openssl_error.hpp"
#include "ldap/tls_transport.hpp"

namespace dorvane::ldap {

namespace {

struct FreeAddrInfo {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
struct FreeSslCtx {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct FreeSsl {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct FreeX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct FreeBio {
  void operator()(BIO* b) const { BIO_free(b); }
};

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The probe runs on a thread of the shared blocking pool, which outlives OpenSSL's own clean-up
// at exit; the thread's OpenSSL state (its error queue) is released when each probe ends rather
// than left to a thread exit that comes too late. OpenSSL sets it up again on next use.
class OpenSslThreadState {
 public:
  OpenSslThreadState() = default;
  ~OpenSslThreadState() { OPENSSL_thread_stop(); }
  OpenSslThreadState(const OpenSslThreadState&) = delete;
  OpenSslThreadState& operator=(const OpenSslThreadState&) = delete;
};

std::string system_text(int code) { return std::system_category().message(code); }

bool is_ip_literal(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

constexpr int timeout_ms() { return static_cast<int>(std::chrono::milliseconds(kProbeTimeout).count()); }

// Connects within the probe's time-out, then leaves the socket blocking with read and write
// time-outs of the same length. The error is the system's text.
Status connect_within_timeout(int fd, const addrinfo& address) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(system_text(errno));
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(system_text(errno));
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    // A signal may cut the wait short once or twice; each retry waits the whole time again,
    // so a few retries bound the wait.
    for (int attempt = 0; attempt < 4; ++attempt) {
      ready = ::poll(&p, 1, timeout_ms());
      if (ready >= 0 || errno != EINTR) break;
    }
    if (ready < 0) return fail(system_text(errno));
    if (ready == 0) return fail(system_text(ETIMEDOUT));
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return fail(system_text(errno));
    if (error != 0) return fail(system_text(error));
  }
  ::fcntl(fd, F_SETFL, flags);
  const timeval limit{static_cast<time_t>(kProbeTimeout.count()), 0};
  // A failure to set the time-outs is not a failure of the probe.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return {};
}

// Why SSL_connect failed: OpenSSL's queued error, or for a socket failure the system's text
// (a read or write that hit the socket's time-out reports "would block" to OpenSSL, which is
// the end of the probe, never a reason to try again).
std::string handshake_error(SSL* ssl, int rc, int saved_errno) {
  const int kind = SSL_get_error(ssl, rc);
  if (ERR_peek_error() != 0) return take_openssl_error("");
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE || saved_errno == EAGAIN ||
      saved_errno == EWOULDBLOCK)
    return fmt::format("{} (no answer within {} s)", system_text(EAGAIN), kProbeTimeout.count());
  if (kind == SSL_ERROR_SYSCALL)
    return saved_errno != 0 ? system_text(saved_errno) : std::string("the server closed the connection");
  if (kind == SSL_ERROR_ZERO_RETURN) return "the server closed the connection";
  return fmt::format("SSL error {}", kind);
}

}  // namespace

Result<CertExpiry> ldaps_probe(const std::string& host) {
  OpenSslThreadState release_at_end;
  ERR_clear_error();

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(kLdapsPort);
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? system_text(errno) : ::gai_strerror(rc);
    return fail(fmt::format("could not resolve {}: {}", host, reason));
  }
  std::unique_ptr<addrinfo, FreeAddrInfo> addresses(found);
  if (found == nullptr) return fail(fmt::format("no address for {}", host));

  // The first address only.
  const addrinfo& first = *found;
  Socket sock(::socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC, first.ai_protocol));
  if (sock.fd() < 0) return fail(fmt::format("port {} unreachable: {}", kLdapsPort, system_text(errno)));
  if (auto connected = connect_within_timeout(sock.fd(), first); !connected)
    return fail(fmt::format("port {} unreachable: {}", kLdapsPort, connected.error()));

  std::unique_ptr<SSL_CTX, FreeSslCtx> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(take_openssl_error("could not create the TLS context"));
  if (SSL_CTX_set_cipher_list(ctx.get(), kTlsCipherList) != 1)
    return fail(take_openssl_error("could not set the cipher list"));
  // Expired, self-signed and mismatched certificates must still be read.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, FreeSsl> ssl(SSL_new(ctx.get()));
  if (!ssl) return fail(take_openssl_error("could not create the TLS session"));
  if (SSL_set_fd(ssl.get(), sock.fd()) != 1) return fail(take_openssl_error("could not attach the socket"));
  if (!is_ip_literal(host) && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1)
    return fail(take_openssl_error("could not set the server name"));

  errno = 0;
  const int rc = SSL_connect(ssl.get());
  const int saved_errno = errno;
  if (rc != 1) return fail("TLS handshake failed: " + handshake_error(ssl.get(), rc, saved_errno));

  std::unique_ptr<X509, FreeX509> cert(SSL_get1_peer_certificate(ssl.get()));
  if (!cert) return fail("server presented no certificate");
  const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
  int days = 0;
  int seconds = 0;
  if (not_after == nullptr || ASN1_TIME_diff(&days, &seconds, nullptr, not_after) != 1)
    return fail(take_openssl_error("could not compare the certificate's expiry with the current time"));
  std::unique_ptr<BIO, FreeBio> text(BIO_new(BIO_s_mem()));
  if (!text || ASN1_TIME_print(text.get(), not_after) != 1)
    return fail(take_openssl_error("could not print the certificate's expiry"));
  char* data = nullptr;
  const long size = BIO_get_mem_data(text.get(), &data);
  CertExpiry expiry;
  expiry.expires.assign(data, size > 0 ? static_cast<size_t>(size) : 0);
  expiry.days_left = days;
  // The session and the socket are dropped here: no LDAP request, no bind, no close_notify.
  return expiry;
}

}  // namespace dorvane::ldap
