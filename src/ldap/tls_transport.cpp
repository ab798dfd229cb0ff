#include "ldap/tls_transport.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <exception>

#include "ldap/tcp_connect.hpp"
#include "ldap/url.hpp"

namespace dorvane::ldap {

namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

// Where distributions keep the CA bundle and the hashed certificate directory; the first
// one present is used when SSL_CERT_FILE / SSL_CERT_DIR do not say.
constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // newer Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine, BSDs
};
constexpr const char* kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs", "/etc/openssl/certs"};

bool is_file(const char* p) {
  struct stat st {};
  return ::stat(p, &st) == 0 && S_ISREG(st.st_mode);
}
bool is_dir(const char* p) {
  struct stat st {};
  return ::stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

const char* env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// The oldest error on this thread's OpenSSL queue, as OpenSSL writes it; the queue is
// cleared so that nothing leaks into the next connection's text.
std::string take_openssl_error(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<std::unique_ptr<ssl::context>> make_client_context() {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return fail("native TLS error: " + take_openssl_error("could not create the TLS context"));
  std::unique_ptr<ssl::context> ctx;
  try {
    ctx = std::make_unique<ssl::context>(raw);  // takes ownership
  } catch (const std::exception& e) {
    SSL_CTX_free(raw);
    return fail(std::string("native TLS error: ") + e.what());
  }
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(raw, kTlsCipherList) != 1)
    return fail("native TLS error: " + take_openssl_error("could not configure the TLS context"));
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION);

  // Missing locations are not an error: the handshake then fails verification and says so.
  SSL_CTX_set_default_verify_paths(raw);
  const char* file = env_or_null("SSL_CERT_FILE");
  const char* dir = env_or_null("SSL_CERT_DIR");
  if (file == nullptr)
    for (const char* f : kBundleFiles)
      if (is_file(f)) { file = f; break; }
  if (dir == nullptr)
    for (const char* d : kCertDirs)
      if (is_dir(d)) { dir = d; break; }
  if (file != nullptr) SSL_CTX_load_verify_locations(raw, file, nullptr);
  if (dir != nullptr) SSL_CTX_load_verify_locations(raw, nullptr, dir);
  ERR_clear_error();
  return ctx;
}

class TlsTransport final : public Transport {
 public:
  TlsTransport(std::unique_ptr<ssl::context> ctx, tcp::socket socket)
      : ctx_(std::move(ctx)), stream_(std::move(socket), *ctx_) {}

  ssl::stream<tcp::socket>& stream() { return stream_; }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    IoResult r;
    r.n = co_await stream_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, r.ec));
    // Directory servers often close the TCP connection without a TLS close_notify; to the
    // LDAP layer that is the end of the stream like any other.
    if (r.ec == ssl::error::stream_truncated) r.ec = asio::error::eof;
    co_return r;
  }
  asio::awaitable<IoResult> write_all(asio::const_buffer buf) override {
    IoResult r;
    r.n = co_await asio::async_write(stream_, buf, asio::redirect_error(asio::use_awaitable, r.ec));
    co_return r;
  }
  void close() override {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }
  asio::any_io_executor executor() override { return stream_.get_executor(); }

 private:
  std::unique_ptr<ssl::context> ctx_;  // must outlive the stream's SSL object
  ssl::stream<tcp::socket> stream_;
};

std::string handshake_error_text(const boost::system::error_code& ec, SSL* ssl, bool verified) {
  std::string text;
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    text = buf;
  } else {
    text = io_error_text(ec);
  }
  if (verified) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
      text += " (";
      text += X509_verify_cert_error_string(v);
      text += ")";
    }
  }
  ERR_clear_error();
  return "native TLS error: " + text;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<Transport>>> tls_connect(tcp::socket socket, std::string host,
                                                                bool skip_verify) {
  auto ctx = make_client_context();
  if (!ctx) co_return std::move(ctx).take_error();

  std::unique_ptr<TlsTransport> tls;
  try {
    tls = std::make_unique<TlsTransport>(std::move(*ctx), std::move(socket));
  } catch (const std::exception& e) {
    ERR_clear_error();
    co_return fail(std::string("native TLS error: ") + e.what());
  }
  SSL* ssl = tls->stream().native_handle();

  std::string ip;
  bool is_ip = host_is_ip_literal(host, &ip);
  // The host text comes from a parsed URL and never holds a NUL; checked anyway, since a
  // C string would silently cut the name short.
  if (host.find('\0') != std::string::npos) co_return fail("native TLS error: host name holds a NUL byte");
  if (!is_ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    co_return fail("native TLS error: " + take_openssl_error("could not set the server name"));

  if (skip_verify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str())
                   : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (ok != 1) co_return fail("native TLS error: " + take_openssl_error("could not set the name to verify"));
  }

  boost::system::error_code ec;
  co_await tls->stream().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(handshake_error_text(ec, ssl, !skip_verify));
  co_return std::unique_ptr<Transport>(std::move(tls));
}

}  // namespace dorvane::ldap
