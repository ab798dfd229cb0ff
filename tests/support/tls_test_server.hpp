#pragma once
// Local TLS servers for tests of the client side of TLS, with certificates made on the spot:
// a test CA, leaves it signs (any names, any validity window), self-signed certificates.
//
// The server runs on blocking sockets and threads of its own (never the client's
// io_context). After a handshake it either echoes what it reads or relays the plain bytes
// to another local port (such as a fake LDAP server), so that ldaps:// can be tested end to
// end. It records what each ClientHello carried: the server name and the offered suites and
// protocol versions.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dorvane::test {

// A certificate with its private key, both PEM.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

struct CertSpec {
  std::string common_name;
  std::vector<std::string> alt_names;  // "DNS:host", "IP:127.0.0.1"; none: no subjectAltName
  long valid_from_days = -1;           // relative to now
  long valid_to_days = 30;
  long valid_from_secs = 0;            // added to the days
  long valid_to_secs = 0;
};

// A certificate authority for tests.
class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "Dorvane Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string cert_pem() const;
  std::string subject_hash() const;  // the 8-hex-digit name OpenSSL looks for in a CA directory
  TestCert issue(const CertSpec& spec) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

TestCert make_self_signed(const CertSpec& spec);

// What one ClientHello carried.
struct ClientHelloSeen {
  std::optional<std::string> server_name;  // the SNI host name, if sent
  std::vector<std::string> cipher_names;   // the offered suites OpenSSL knows, by name
  std::vector<uint16_t> versions;          // from supported_versions (0x0303 = TLS 1.2)
};

class TlsTestServer {
 public:
  // Serves `cert` (plus `chain_pem`, more certificates to send after it) on 127.0.0.1 (or
  // `bind_ip`), on `port` (0: a free one). With `forward_port` the decrypted stream is relayed
  // to 127.0.0.1:forward_port; otherwise every byte read is echoed back.
  explicit TlsTestServer(TestCert cert, std::string chain_pem = {}, uint16_t forward_port = 0,
                         const std::string& bind_ip = "127.0.0.1", uint16_t port = 0);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  uint16_t port() const { return port_; }

  std::vector<ClientHelloSeen> hellos() const;
  int handshakes_completed() const;

 private:
  struct Shared;
  void accept_loop();
  void serve(int fd);

  std::shared_ptr<Shared> shared_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  uint16_t forward_port_ = 0;
  std::thread acceptor_;
};

// Writes `text` to a new file in a fresh temporary directory; the directory is removed when
// the object goes.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& text);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace dorvane::test
