#include "ldap/tls_transport.hpp"

#include <openssl/crypto.h>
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
#include <mutex>
#include <string>

#include "ldap/openssl_error.hpp"
#include "ldap/tcp_connect.hpp"
#include "runtime/blocking.hpp"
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

// Where the trusted roots come from: SSL_CERT_FILE / SSL_CERT_DIR, or else the first bundle
// file and directory present at the usual distribution locations.
struct TrustSource {
  std::string file, dir;
  bool operator==(const TrustSource&) const = default;
};

TrustSource current_trust_source() {
  TrustSource src;
  const char* file = env_or_null("SSL_CERT_FILE");
  const char* dir = env_or_null("SSL_CERT_DIR");
  if (file == nullptr)
    for (const char* f : kBundleFiles)
      if (is_file(f)) { file = f; break; }
  if (dir == nullptr)
    for (const char* d : kCertDirs)
      if (is_dir(d)) { dir = d; break; }
  if (file != nullptr) src.file = file;
  if (dir != nullptr) src.dir = dir;
  return src;
}

// Reads the roots: OpenSSL's default locations plus the source's bundle and directory. Missing
// locations are not an error: the handshake then fails verification and says so. Blocking (it
// reads and parses the whole bundle), so it runs on the blocking pool.
X509_STORE* build_trust_store(const TrustSource& src) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  X509_STORE_set_default_paths(store);
  if (!src.file.empty()) X509_STORE_load_file(store, src.file.c_str());
  if (!src.dir.empty()) X509_STORE_load_path(store, src.dir.c_str());
  ERR_clear_error();
  return store;
}

// The roots are read once per process (and again only when the environment names other
// locations), not for every connection: parsing the system bundle costs more than the rest
// of a page. Each connection still gets a context of its own; they share the read-only store.
std::mutex g_trust_mutex;
TrustSource g_trust_source;
X509_STORE* g_trust_store = nullptr;  // one reference held here

// A new reference to the cached store for the source, or null when it must be built.
X509_STORE* cached_trust_store(const TrustSource& src) {
  std::lock_guard lk(g_trust_mutex);
  if (g_trust_store == nullptr || !(g_trust_source == src)) return nullptr;
  X509_STORE_up_ref(g_trust_store);
  return g_trust_store;
}

// Keeps a freshly built store (taking the caller's reference) and gives a new reference to it.
X509_STORE* keep_trust_store(const TrustSource& src, X509_STORE* built) {
  std::lock_guard lk(g_trust_mutex);
  if (g_trust_store != nullptr) X509_STORE_free(g_trust_store);
  g_trust_source = src;
  g_trust_store = built;
  X509_STORE_up_ref(built);
  return built;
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
  // Without verification no root is ever consulted, so none is read.
  if (!skip_verify) {
    TrustSource src = current_trust_source();
    X509_STORE* store = cached_trust_store(src);
    if (store == nullptr) {
      auto build = [src] {
        X509_STORE* built = build_trust_store(src);
        // The pool's threads outlive this job: let go of the thread's OpenSSL state now.
        OPENSSL_thread_stop();
        return built;
      };
      X509_STORE* built = co_await run_blocking(std::move(build));
      if (built == nullptr) co_return fail("native TLS error: " + take_openssl_error("could not read the trusted roots"));
      store = keep_trust_store(src, built);
    }
    SSL_CTX_set1_cert_store((*ctx)->native_handle(), store);  // the context takes its own reference
    X509_STORE_free(store);
  }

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
