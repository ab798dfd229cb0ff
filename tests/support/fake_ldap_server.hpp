#pragma once
// A scriptable LDAP server on loopback for tests of the client and of everything built on it.
// It decodes each request with the client's own BER code, records it, and hands it to a
// script that answers: results, entries (text or raw bytes), references, intermediate
// responses, notices of disconnection, raw bytes, a reset, a close, or nothing at all.
//
// Bytes that are not an LDAP request end the connection, as does an Unbind.
//
// Plain blocking sockets on threads of its own: the server never shares the client's
// io_context, so a test sees exactly what went over the wire.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ldap/answer_budget.hpp"
#include "ldap/client.hpp"
#include "ldap/messages.hpp"
#include "ldap/types.hpp"
#include "util/result.hpp"

namespace dorvane::test {

// One request as the fake server decoded it.
struct FakeRequest {
  std::int32_t id = 0;
  std::uint8_t op = 0;  // protocolOp tag, such as ldap::op::kSearchRequest; 0 when undecodable
  std::string raw;      // the whole LDAPMessage as received
  int connection = 0;   // which accepted connection sent it (1 for the first)

  std::string dn;  // bind name, search base, or the entry of add, modify, delete, modify-DN
  // Bind
  int version = 0;
  std::string password;
  // Search
  int scope = -1;
  int deref = -1;
  std::int64_t size_limit = -1;
  std::int64_t time_limit = -1;
  bool types_only = true;
  std::string filter;  // the Filter element's BER
  std::vector<std::string> attrs;
  // Add (attributes) and modify (changes)
  ldap::AttrValues attributes;
  std::vector<ldap::Mod> mods;
  // Modify DN
  std::string new_rdn;
  bool delete_old_rdn = false;
  std::optional<std::string> new_superior;
};

// The bytes of one SearchResultEntry message for request `id` (what a server sends per entry).
std::string search_entry_message(std::int32_t id, std::string_view dn, const ldap::AttrValues& attrs);

// The bytes of one SearchResultEntry for request `id` whose one attribute holds `count` empty
// values: two bytes each on the wire, a string object each once decoded. Built without a
// string per value, so that tens of millions of them cost a test little.
std::string empty_values_entry_message(std::int32_t id, std::string_view dn, std::string_view attr, std::size_t count);

// The bytes of a SearchResultReference for request `id`.
std::string search_reference_message(std::int32_t id, const std::vector<std::string>& urls);

// The bytes of an LDAPResult-bearing response with the given protocolOp tag; the referral
// list is sent only when there are referrals.
std::string result_message(std::int32_t id, std::uint8_t op_tag, int rc, std::string_view matched = "",
                           std::string_view text = "", const std::vector<std::string>& referrals = {});

// What a script can do on the connection that sent the request. Answers are queued and
// written when the script returns (or at flush()); reset() and close() take effect after that.
class FakeLdapSession {
 public:
  // A search entry; every value is sent as the bytes given (not checked for UTF-8).
  void entry(std::int32_t id, std::string_view dn, const ldap::AttrValues& attrs);
  void reference(std::int32_t id, const std::vector<std::string>& urls);
  void intermediate(std::int32_t id);
  // An LDAPResult-bearing response with the given protocolOp tag.
  void result(std::int32_t id, std::uint8_t op_tag, int rc, std::string_view matched = "", std::string_view text = "");
  // The response a request of this kind expects, with the given code.
  void answer(const FakeRequest& req, int rc = 0, std::string_view matched = "", std::string_view text = "");
  // An ExtendedResponse with message id 0 and the OID of the notice (RFC 4511 4.4.1).
  void notice_of_disconnection(int rc = 52, std::string_view text = "server shutting down");
  void raw(std::string_view bytes);
  void flush();
  void reset();  // abortive close: the client sees ECONNRESET
  void close();  // orderly close: the client sees the end of the stream

 private:
  friend class FakeLdapServer;
  explicit FakeLdapSession(int fd) : fd_(fd) {}
  int fd_;
  std::string out_;
  bool reset_ = false;
  bool close_ = false;
};

using FakeScript = std::function<void(const FakeRequest&, FakeLdapSession&)>;

// A script that answers every search with one root DSE entry carrying `attrs`, and every other
// request with success.
FakeScript root_dse_script(ldap::AttrValues attrs);

class FakeLdapServer {
 public:
  // Without a script every request is answered with success.
  explicit FakeLdapServer(FakeScript script = {});
  // A server that accepts connections and then never sends a byte: whatever arrives (LDAP
  // requests, a TLS ClientHello) is read and dropped, and only the client ends a connection.
  struct NeverAnswers {};
  explicit FakeLdapServer(NeverAnswers);
  ~FakeLdapServer();
  FakeLdapServer(const FakeLdapServer&) = delete;
  FakeLdapServer& operator=(const FakeLdapServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "ldap://127.0.0.1:{port}"

  std::vector<FakeRequest> requests() const;
  bool saw_unbind() const;
  int connections() const;
  // The connections open now: accepted and not yet closed by the client (or the script).
  int open_connections() const;
  // Waits until `n` connections have been closed by the client (or by the script).
  bool wait_closed(int n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // From now on the server hangs up: every open connection is ended, and every new one at
  // once (a directory that went away, so that the pages waiting on it end now).
  void hang_up();
  // Waits until `n` requests have arrived in all.
  bool wait_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void listen_on_loopback();
  void accept_loop();
  void serve(int fd, int number);

  FakeScript script_;
  bool never_answers_ = false;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> hung_up_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<FakeRequest> requests_;
  int accepted_ = 0;
  int closed_ = 0;
};

// Decodes one request message (exposed for tests of the request encoders).
Result<FakeRequest> decode_fake_request(std::string_view message);

// Connects a client to 127.0.0.1:port over a plain TCP socket wrapped in a StreamTransport.
// Its answers count in `budget` (none: a budget of its own, of the default limits), and in
// `share` too when given (a share of that budget).
boost::asio::awaitable<Result<ldap::Handle>> connect_fake(std::uint16_t port,
                                                                 std::shared_ptr<ldap::AnswerBudget> budget = nullptr,
                                                                 std::shared_ptr<ldap::AnswerBudget::Share> share = nullptr);
// A budget of the default limits, for a connection that needs one and has none of its own.
std::shared_ptr<ldap::AnswerBudget> fresh_budget(const ldap::LdapLimits& limits = {});

// Runs a coroutine on a fresh io_context until the context has no work left (so the driver
// task has ended too), at most `limit`. False when the limit was reached.
bool run_io(std::function<boost::asio::awaitable<void>()> body, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Connects to the fake server and runs `body` with the handle; then checks that the io_context
// ran out of work: the connection's driver must have ended once the handle was gone.
// The connection's answers count in `budget` (none: a budget of its own, of the default limits).
void on_handle(const FakeLdapServer& server, std::function<boost::asio::awaitable<void>(ldap::Handle)> body,
               std::shared_ptr<ldap::AnswerBudget> budget = nullptr);

// The names a test of the fake server's clients uses: such a file says
// `using namespace dorvane::test::fake_ldap;` inside its own namespace.
namespace fake_ldap {

namespace asio = boost::asio;
namespace op = dorvane::ldap::op;
using dorvane::test::FakeLdapServer;
using dorvane::test::FakeLdapSession;
using dorvane::test::FakeRequest;
using dorvane::test::FakeScript;
using dorvane::test::on_handle;

}  // namespace fake_ldap

}  // namespace dorvane::test
