#include "ldap/cert_probe.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "ldap/limits.hpp"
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

using Clock = std::chrono::steady_clock;

// How a wait for the socket ended.
enum class Wait { Ready, TimedOut, Failed };

// Waits until the socket is ready for `events` (or has an error or hang-up to report, which the
// call that follows reads), at most until the deadline. A signal that cuts a wait short only
// shortens it: the next wait is for the time that is left.
Wait wait_until(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::TimedOut;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) return Wait::Ready;
    if (ready < 0 && errno != EINTR) return Wait::Failed;
  }
}

// Connects the non-blocking socket, at most until the deadline. The error is the system's text.
Status connect_until(int fd, const addrinfo& address, Clock::time_point deadline) {
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return {};
  if (errno != EINPROGRESS) return fail(system_text(errno));
  switch (wait_until(fd, POLLOUT, deadline)) {
    case Wait::TimedOut: return fail(system_text(ETIMEDOUT));
    case Wait::Failed: return fail(system_text(errno));
    case Wait::Ready: break;
  }
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return fail(system_text(errno));
  if (error != 0) return fail(system_text(error));
  return {};
}

// The text of a handshake that did not finish before the deadline.
std::string handshake_timeout_text(std::chrono::milliseconds timeout) {
  return fmt::format("{} (no answer within {})", system_text(EAGAIN), duration_text(timeout));
}

// Why SSL_connect failed (`kind` is SSL_get_error's reading of it): OpenSSL's queued error, or
// for a socket failure the system's text.
std::string handshake_error(int kind, int saved_errno) {
  if (ERR_peek_error() != 0) return take_openssl_error("");
  if (kind == SSL_ERROR_SYSCALL)
    return saved_errno != 0 ? system_text(saved_errno) : std::string("the server closed the connection");
  if (kind == SSL_ERROR_ZERO_RETURN) return "the server closed the connection";
  return fmt::format("SSL error {}", kind);
}

// Runs the handshake over the non-blocking socket, waiting for it with poll between the steps
// that OpenSSL cannot finish yet, until the deadline.
Status handshake_until(SSL* ssl, int fd, Clock::time_point deadline, std::chrono::milliseconds timeout) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl);
    if (rc == 1) return {};
    const int saved_errno = errno;
    const int kind = SSL_get_error(ssl, rc);
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE)
      return fail("TLS handshake failed: " + handshake_error(kind, saved_errno));
    switch (wait_until(fd, kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
      case Wait::TimedOut: return fail("TLS handshake failed: " + handshake_timeout_text(timeout));
      case Wait::Failed: return fail("TLS handshake failed: " + system_text(errno));
      case Wait::Ready: break;
    }
  }
}

}  // namespace

Result<CertExpiry> ldaps_probe(const std::string& host, std::chrono::milliseconds timeout) {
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

  // One deadline for the connect and the whole handshake. The socket stays non-blocking
  // throughout: every wait is a poll for the time that is left, so no read that brings a byte
  // at a time can stretch the probe.
  const Clock::time_point deadline = Clock::now() + timeout;

  // The first address only.
  const addrinfo& first = *found;
  Socket sock(::socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, first.ai_protocol));
  if (sock.fd() < 0) return fail(fmt::format("port {} unreachable: {}", kLdapsPort, system_text(errno)));
  if (auto connected = connect_until(sock.fd(), first, deadline); !connected)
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

  if (auto shaken = handshake_until(ssl.get(), sock.fd(), deadline, timeout); !shaken) return std::move(shaken).take_error();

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
