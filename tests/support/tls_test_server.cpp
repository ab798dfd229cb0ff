/*
 * Makes P-256 keys and X.509 certificates in memory and runs a threaded TLS server that presents
 * them. The server's constructor loads the certificate and key into an SSL_CTX, installs a
 * ClientHello callback, binds, listens and then starts an accept thread. That thread gives each
 * accepted connection a worker, which completes the handshake and then echoes or relays bytes. The
 * threads and the accessors meet in one Shared object, whose mutex guards its lists and its
 * counter. The destructor has to stop accepting before it wakes and joins the workers. Two small
 * scope guards for temporary files and environment variables follow.
 */
#include "tls_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace dorvane::test {

namespace {

// Takes the oldest entry off this thread's OpenSSL error queue as the detail. An error left there
// by an earlier call would be reported instead, so code that expects a failure clears the queue.
[[noreturn]] void die(const char* what) {
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(std::string("TLS test fixture: ") + what + ": " + buf);
}

// These deleters let unique_ptr release OpenSSL objects when die() throws halfway through building
// a certificate.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

KeyPtr new_key() {
  KeyPtr k(EVP_EC_gen("P-256"));
  if (!k) die("EVP_EC_gen");
  return k;
}

// `value` uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context names
// issuer and subject because the key identifier extensions are computed from those certificates.
// X509_add_ext stores a copy, so the local extension is freed here; -1 appends it after those
// already present.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) die("X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Process-wide, so two certificates from one issuer do not share a serial number; the first one
// handed out is 1001. It is atomic because tests may build certificates on several threads.
long next_serial() {
  static std::atomic<long> serial{1000};
  return ++serial;
}

// Builds a certificate for `key` named by `spec`, signed by issuer/issuer_key (itself when
// issuer is null).
CertPtr build_cert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
  CertPtr x(X509_new());
  if (!x) die("X509_new");
  // The encoded version counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), next_serial());
  // The offset is in seconds from now. With the defaults, validity starts at -86400 (a day ago)
  // and ends at 2592000 (30 days ahead); valid_to_days = 0 with valid_to_secs = -5 gives a
  // certificate that expired five seconds ago.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), spec.valid_from_days * 86400L + spec.valid_from_secs);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), spec.valid_to_days * 86400L + spec.valid_to_secs);
  X509_set_pubkey(x.get(), key);
  // This points into the certificate itself, so the entries added below change its subject
  // directly.
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Dorvane tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(spec.common_name.c_str()),
                             -1, -1, 0);
  // The issuer name is copied, so for a self-signed certificate the subject must be complete by
  // now.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : x.get();
  // The order matters when a certificate signs itself: the authority key identifier is taken from
  // the signer's subject key identifier, which must already be there. "hash" in turn needs the
  // public key set above.
  add_ext(x.get(), signer, NID_subject_key_identifier, "hash");
  add_ext(x.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (is_ca) {
    add_ext(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(x.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  if (!spec.alt_names.empty()) {
    std::string sans;
    for (const auto& n : spec.alt_names) sans += (sans.empty() ? "" : ",") + n;
    add_ext(x.get(), signer, NID_subject_alt_name, sans);
  }
  // Signing comes last because the signature covers the names, dates and extensions; a later
  // change would invalidate it. Without an issuer key, the certificate's own key signs.
  if (X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) die("X509_sign");
  return x;
}

std::string cert_to_pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // BIO_get_mem_data lends a pointer into the BIO's buffer, so the text is copied before the BIO
  // is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string key_to_pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted, and the server constructor reads
  // it back without a password callback.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// Repeats after partial sends until the n bytes are gone. MSG_NOSIGNAL turns a closed peer into a
// false return instead of SIGPIPE.
bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// ---- certificates --------------------------------------------------------------------------

struct TestCa::Impl {
  KeyPtr key;
  CertPtr cert;
};

TestCa::TestCa(const std::string& common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = new_key();
  // Valid from yesterday for about ten years, so a leaf with an unusual validity window can be
  // tested while its CA is still valid.
  CertSpec spec{common_name, {}, -1, 3650};
  impl_->cert = build_cert(spec, impl_->key.get(), nullptr, nullptr, true);
}

TestCa::~TestCa() = default;

std::string TestCa::cert_pem() const { return cert_to_pem(impl_->cert.get()); }

std::string TestCa::subject_hash() const {
  char buf[16];
  // Padding to eight digits keeps leading zeros, which belong to the file name looked up in a CA
  // directory.
  std::snprintf(buf, sizeof buf, "%08lx", X509_subject_name_hash(impl_->cert.get()));
  return buf;
}

// Each leaf gets a new key, and just the leaf is returned. A server that should send the CA
// certificate too needs cert_pem() as its chain.
TestCert TestCa::issue(const CertSpec& spec) const {
  KeyPtr key = new_key();
  CertPtr cert = build_cert(spec, key.get(), impl_->cert.get(), impl_->key.get(), false);
  return TestCert{cert_to_pem(cert.get()), key_to_pem(key.get())};
}

// Uses the leaf profile (CA:FALSE, serverAuth), unlike TestCa, whose self-signed certificate is
// marked as a CA.
TestCert make_self_signed(const CertSpec& spec) {
  KeyPtr key = new_key();
  CertPtr cert = build_cert(spec, key.get(), nullptr, nullptr, false);
  return TestCert{cert_to_pem(cert.get()), key_to_pem(key.get())};
}

// ---- server --------------------------------------------------------------------------------

struct TlsTestServer::Shared {
  SSL_CTX* ctx = nullptr;
  // Atomic because serve() reads it in its loop without taking the mutex.
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::vector<ClientHelloSeen> hellos;
  // Client sockets whose workers have not finished. The destructor shuts these down to wake
  // workers blocked on them.
  std::vector<int> open_fds;
  std::vector<std::thread> workers;
  int completed = 0;

  // Also frees the context when the server's constructor throws, since the shared_ member is
  // already built by then.
  ~Shared() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

// Must run inside the ClientHello callback, because the SSL_client_hello_* calls lend pointers
// into the message being processed.
ClientHelloSeen read_client_hello(SSL* ssl) {
  ClientHelloSeen seen;
  const unsigned char* ext = nullptr;
  size_t len = 0;
  // server_name: list length (2), name type (1), name length (2), name.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) == 1 && len >= 5) {
    // The name length is big-endian. For "a.test" the extension is 00 09 00 00 06 and six letters:
    // n is 6, and 5 + 6 fits the total of 11.
    size_t n = (static_cast<size_t>(ext[3]) << 8) | ext[4];
    if (5 + n <= len) seen.server_name = std::string(reinterpret_cast<const char*>(ext + 5), n);
  }
  // supported_versions: list length (1), then two bytes per version.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &ext, &len) == 1 && len >= 1) {
    // Both the real length and the stated list length bound the loop. The bytes 04 03 04 03 03
    // give 0x0304 at i = 1 and 0x0303 at i = 3, then i = 5 stops it.
    for (size_t i = 1; i + 1 < len && i < 1u + ext[0]; i += 2) seen.versions.push_back(static_cast<uint16_t>((ext[i] << 8) | ext[i + 1]));
  }
  const unsigned char* ciphers = nullptr;
  size_t clen = SSL_client_hello_get0_ciphers(ssl, &ciphers);
  for (size_t i = 0; i + 1 < clen; i += 2) {
    // Suites are two bytes each. Values OpenSSL does not know, such as GREASE, yield null and are
    // left out.
    if (const SSL_CIPHER* c = SSL_CIPHER_find(ssl, ciphers + i)) seen.cipher_names.emplace_back(SSL_CIPHER_get_name(c));
  }
  return seen;
}

}  // namespace

TlsTestServer::TlsTestServer(TestCert cert, std::string chain_pem, uint16_t forward_port, const std::string& bind_ip,
                             uint16_t port)
    : shared_(std::make_shared<Shared>()), forward_port_(forward_port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) die("SSL_CTX_new");
  shared_->ctx = ctx;
  {
    BIO* b = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    // The context takes its own reference, so x is still freed here. The certificate goes in
    // before the key so that loading the key also checks that the two match.
    if (!x || SSL_CTX_use_certificate(ctx, x) != 1) die("use_certificate");
    X509_free(x);
    b = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!k || SSL_CTX_use_PrivateKey(ctx, k) != 1) die("use_PrivateKey");
    EVP_PKEY_free(k);
  }
  if (!chain_pem.empty()) {
    BIO* b = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
    while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr))
      if (SSL_CTX_add_extra_chain_cert(ctx, x) != 1) die("add_extra_chain_cert");  // takes ownership
    BIO_free(b);
    // The loop above ends when no further PEM block can be read, which leaves an error queued. It
    // is cleared so that later calls on this thread do not report it.
    ERR_clear_error();
  }
  // Shared owns the context, so it outlives every callback.
  SSL_CTX_set_client_hello_cb(
      ctx,
      [](SSL* ssl, int*, void* arg) -> int {
        auto* shared = static_cast<Shared*>(arg);
        // Runs on a worker thread during SSL_accept. The hello is recorded before the handshake is
        // decided, so hellos() can hold more entries than handshakes_completed() counts.
        ClientHelloSeen seen = read_client_hello(ssl);
        std::lock_guard lk(shared->mutex);
        shared->hellos.push_back(std::move(seen));
        return SSL_CLIENT_HELLO_SUCCESS;
      },
      shared_.get());

  // A colon occurs in IPv6 addresses but not in IPv4 ones, so it selects the address family.
  listen_fd_ = ::socket(bind_ip.find(':') == std::string::npos ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("TLS test server: socket failed");
  // SO_REUSEADDR lets a fixed port be bound again while connections of an earlier server linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t slen = 0;
  if (bind_ip.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, bind_ip.c_str(), &a->sin_addr);
    slen = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, bind_ip.c_str(), &a->sin6_addr);
    slen = sizeof(sockaddr_in6);
  }
  // The socket is closed by hand before throwing, as the destructor does not run for an object
  // whose constructor failed.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), slen) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("TLS test server: bind/listen failed on " + bind_ip);
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &slen);
  // Read back from the socket, because with port 0 the kernel has chosen the number.
  port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  // Started last: the loop uses listen_fd_ and shared_, and an exception after this point would
  // destroy a joinable thread and terminate the process. Clients can connect already, since the
  // socket is listening.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsTestServer::~TlsTestServer() {
  // The flag is set before the shutdown that makes accept fail, and the descriptor is closed after
  // the join, so the accept thread cannot use a number that has been reused.
  shared_->stopping = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    // No connection is accepted any more; wake every worker still waiting on its client.
    std::lock_guard lk(shared_->mutex);
    for (int fd : shared_->open_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(shared_->workers);
  }
  // Joined without the mutex, which serve() takes before it ends; holding it here would deadlock.
  for (auto& t : workers) t.join();
}

std::vector<ClientHelloSeen> TlsTestServer::hellos() const {
  std::lock_guard lk(shared_->mutex);
  return shared_->hellos;
}

// In TLS 1.3 a client can finish its handshake before the server does, so the count may lag
// briefly. Once the client has received an echoed byte, its handshake is counted.
int TlsTestServer::handshakes_completed() const {
  std::lock_guard lk(shared_->mutex);
  return shared_->completed;
}

void TlsTestServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted accept is retried; other errors, including the one caused by the
      // destructor's shutdown, end the thread.
      if (errno == EINTR && !shared_->stopping) continue;
      return;
    }
    // Held from the check of stopping until the worker is stored, so the worker cannot remove its
    // descriptor before both lists are filled in. Finished threads stay in workers until the
    // destructor joins them.
    std::lock_guard lk(shared_->mutex);
    if (shared_->stopping) {
      ::close(fd);
      return;
    }
    shared_->open_fds.push_back(fd);
    shared_->workers.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsTestServer::serve(int fd) {
  // OpenSSL writes to the socket itself (plain write(), no MSG_NOSIGNAL): a client that has
  // gone must not kill the test with SIGPIPE, whatever the test did to SIGPIPE's action.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  SSL* ssl = SSL_new(shared_->ctx);
  // SSL_free does not close a descriptor set this way, so serve() closes it at the end.
  SSL_set_fd(ssl, fd);
  int forward = -1;
  if (SSL_accept(ssl) == 1) {
    {
      std::lock_guard lk(shared_->mutex);
      ++shared_->completed;
    }
    // The relay connects after the handshake, so a client that rejects the certificate causes no
    // connection to the target port.
    if (forward_port_ != 0) {
      forward = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(forward_port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(forward, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(forward);
        forward = -1;
      }
    }
    char buf[16384];
    for (bool open = true; open && !shared_->stopping;) {
      // Bytes OpenSSL already holds must be drained before waiting on the socket.
      bool tls_ready = SSL_pending(ssl) > 0;
      bool plain_ready = false;
      if (!tls_ready) {
        // Waits without a timeout; the destructor's shutdown of fd is what wakes an idle worker.
        // Without a relay socket, just the first entry is polled.
        pollfd p[2] = {{fd, POLLIN, 0}, {forward, POLLIN, 0}};
        if (::poll(p, forward >= 0 ? 2 : 1, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        // Hang-ups and errors count as readable so that the read below runs and reports the end of
        // the stream.
        tls_ready = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        plain_ready = forward >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      }
      if (tls_ready) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        if (forward >= 0)
          open = send_all(forward, buf, static_cast<size_t>(n));
        else
          open = SSL_write(ssl, buf, n) == n;
      }
      if (open && plain_ready) {
        ssize_t n = ::recv(forward, buf, sizeof buf, 0);
        if (n <= 0) break;
        open = SSL_write(ssl, buf, static_cast<int>(n)) == n;
      }
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  if (forward >= 0) ::close(forward);
  // Removal and close share one lock with the destructor's shutdown loop, so a listed descriptor
  // is still open and its number cannot belong to something else.
  std::lock_guard lk(shared_->mutex);
  shared_->open_fds.erase(std::remove(shared_->open_fds.begin(), shared_->open_fds.end(), fd), shared_->open_fds.end());
  ::close(fd);
}

// ---- files and environment ----------------------------------------------------------------

TempFile::TempFile(const std::string& name, const std::string& text) {
  // mkdtemp overwrites the X characters in place, hence the writable string, which afterwards
  // holds the real directory name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "dorvane-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  path_ = dir_ + "/" + name;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete when the constructor returns.
  std::ofstream(path_, std::ios::binary) << text;
}

TempFile::~TempFile() {
  // The error_code overload keeps the destructor from throwing. Other files a test put in the
  // directory go too.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // Copied before setenv, which may invalidate the pointer. An empty old_ means the variable was
  // unset, which differs from being set to an empty string.
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace dorvane::test
