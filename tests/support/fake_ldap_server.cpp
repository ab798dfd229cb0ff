/*
 * Plays the server end of LDAP connections with blocking sockets: one thread accepts, and a worker
 * per connection cuts the byte stream into messages, decodes and records them, runs the script and
 * writes what it queued. The mutex guards the recorded requests, the open descriptors, the worker
 * list and the counters, and the condition variable wakes tests that wait for a request or a
 * close. The encoders build whole messages as byte strings, so tests can use them without a
 * connection. The helpers at the end run the client side as coroutines on an io_context of their
 * own.
 */
#include "fake_ldap_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "ldap/ber.hpp"
#include "ldap/stream_transport.hpp"

namespace dorvane::test {

namespace asio = boost::asio;
namespace ber = ldap::ber;
namespace op = ldap::op;

namespace {

constexpr std::size_t kMaxRequest = 64 * 1024 * 1024;

// Declares `var` in the enclosing scope and leaves the function with the error when the read
// failed. It expands to several statements, so it cannot be the body of an unbraced if, and the
// switch cases that use it need braces of their own.
#define FAKE_TRY(var, expr)                         \
  auto var = (expr);                                \
  if (!var) return std::move(var).take_error();

Result<std::vector<std::string>> read_value_set(ber::Reader& r) {
  FAKE_TRY(set, r.enter(ber::kSet));
  std::vector<std::string> values;
  // Reads to the end of the set; an empty set gives an empty vector, as when a modify deletes an
  // attribute without naming values.
  while (!set->empty()) {
    FAKE_TRY(v, set->octets());
    values.emplace_back(*v);
  }
  return values;
}

// Gives 0 for a request that gets no response, such as Unbind, and for unknown tags. A search maps
// to its closing message, so entries have to be queued before it.
std::uint8_t response_tag_for(std::uint8_t request_tag) {
  switch (request_tag) {
    case op::kBindRequest: return op::kBindResponse;
    case op::kSearchRequest: return op::kSearchResultDone;
    case op::kModifyRequest: return op::kModifyResponse;
    case op::kAddRequest: return op::kAddResponse;
    case op::kDelRequest: return op::kDelResponse;
    case op::kModifyDnRequest: return op::kModifyDnResponse;
    case op::kExtendedRequest: return op::kExtendedResponse;
    default: return 0;
  }
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE and
    // end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client has gone; nothing to do about it here
    // send may take a part: of 1000 bytes with 600 taken, the next round sends the other 400.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Reads the fields in the order they have on the wire, through one nested reader per constructed
// element. The first read that fails ends the decoding, and the partly filled request is dropped.
Result<FakeRequest> decode_fake_request(std::string_view message) {
  FakeRequest req;
  req.raw = std::string(message);
  ber::Reader top(message);
  FAKE_TRY(msg, top.enter(ber::kSequence));
  FAKE_TRY(id, msg->integer());
  req.id = static_cast<std::int32_t>(*id);
  // The tag is looked at without being consumed, because each case below opens the same element
  // with it.
  auto tag = msg->peek_tag();
  if (!tag) return fail("no operation");
  req.op = *tag;
  switch (*tag) {
    case op::kBindRequest: {
      FAKE_TRY(b, msg->enter(*tag));
      FAKE_TRY(version, b->integer());
      req.version = static_cast<int>(*version);
      FAKE_TRY(name, b->octets());
      req.dn = std::string(*name);
      FAKE_TRY(pw, b->octets(ber::context(0, false)));
      req.password = std::string(*pw);
      break;
    }
    case op::kUnbindRequest: {
      FAKE_TRY(u, msg->expect(*tag));
      break;
    }
    case op::kSearchRequest: {
      FAKE_TRY(s, msg->enter(*tag));
      FAKE_TRY(base, s->octets());
      req.dn = std::string(*base);
      FAKE_TRY(scope, s->enumerated());
      req.scope = static_cast<int>(*scope);
      FAKE_TRY(deref, s->enumerated());
      req.deref = static_cast<int>(*deref);
      FAKE_TRY(size, s->integer());
      req.size_limit = *size;
      FAKE_TRY(time, s->integer());
      req.time_limit = *time;
      FAKE_TRY(types_only, s->boolean());
      req.types_only = *types_only;
      // A filter's tag depends on its kind, so the element is taken whatever its tag and then
      // written again. For (objectClass=*) that is tag 0x87, length 11 and the 11 name bytes, 13
      // bytes in all.
      FAKE_TRY(filter, s->next());
      ber::Writer w;  // the element again, header included (the client writes minimal lengths)
      w.octets(filter->content, filter->tag);
      req.filter = w.take();
      FAKE_TRY(attrs, s->enter(ber::kSequence));
      while (!attrs->empty()) {
        FAKE_TRY(a, attrs->octets());
        req.attrs.emplace_back(*a);
      }
      break;
    }
    case op::kAddRequest: {
      FAKE_TRY(a, msg->enter(*tag));
      FAKE_TRY(dn, a->octets());
      req.dn = std::string(*dn);
      FAKE_TRY(list, a->enter(ber::kSequence));
      while (!list->empty()) {
        FAKE_TRY(attr, list->enter(ber::kSequence));
        FAKE_TRY(type, attr->octets());
        FAKE_TRY(values, read_value_set(*attr));
        req.attributes.emplace_back(std::string(*type), std::move(*values));
      }
      break;
    }
    case op::kModifyRequest: {
      FAKE_TRY(m, msg->enter(*tag));
      FAKE_TRY(dn, m->octets());
      req.dn = std::string(*dn);
      FAKE_TRY(changes, m->enter(ber::kSequence));
      while (!changes->empty()) {
        FAKE_TRY(change, changes->enter(ber::kSequence));
        FAKE_TRY(kind, change->enumerated());
        FAKE_TRY(mod, change->enter(ber::kSequence));
        FAKE_TRY(type, mod->octets());
        FAKE_TRY(values, read_value_set(*mod));
        // The number from the wire is cast as it is, so this relies on Mod::Op having the
        // protocol's values: 0 add, 1 delete, 2 replace.
        req.mods.push_back(ldap::Mod{static_cast<ldap::Mod::Op>(*kind), std::string(*type), std::move(*values)});
      }
      break;
    }
    case op::kDelRequest: {
      // The DN is the direct content of a delete request, with no element inside, so there is
      // nothing to enter.
      FAKE_TRY(dn, msg->expect(*tag));
      req.dn = std::string(*dn);
      break;
    }
    case op::kModifyDnRequest: {
      FAKE_TRY(m, msg->enter(*tag));
      FAKE_TRY(dn, m->octets());
      req.dn = std::string(*dn);
      FAKE_TRY(rdn, m->octets());
      req.new_rdn = std::string(*rdn);
      FAKE_TRY(del, m->boolean());
      req.delete_old_rdn = *del;
      // The new superior is optional on the wire; leaving it unset keeps a plain rename apart from
      // a move that names an empty DN.
      if (!m->empty()) {
        FAKE_TRY(sup, m->octets(ber::context(0, false)));
        req.new_superior = std::string(*sup);
      }
      break;
    }
    // Not an error, so the connection stays open. An extended request lands here and can still be
    // answered, since response_tag_for knows its tag.
    default:
      break;  // recorded by its tag alone
  }
  return req;
}

// --- Messages -----------------------------------------------------------------------------

namespace {

// A SearchResultEntry for request `id` around the content of its attribute list.
std::string entry_around(std::int32_t id, std::string_view dn, std::string_view attribute_list) {
  ber::Writer w;
  w.begin(ber::kSequence);
  w.integer(id);
  w.begin(op::kSearchResultEntry);
  w.octets(dn);
  // The list arrives as ready-encoded content; this adds just the sequence header and does not
  // look inside.
  w.octets(attribute_list, ber::kSequence);
  w.end();
  w.end();
  return w.take();
}

}  // namespace

std::string search_entry_message(std::int32_t id, std::string_view dn, const ldap::AttrValues& attrs) {
  ber::Writer list;
  for (const auto& [type, values] : attrs) {
    list.begin(ber::kSequence);
    list.octets(type);
    list.begin(ber::kSet);
    for (const auto& v : values) list.octets(v);
    list.end();
    list.end();
  }
  return entry_around(id, dn, list.bytes());
}

std::string empty_values_entry_message(std::int32_t id, std::string_view dn, std::string_view attr, std::size_t count) {
  // An empty value is a tag byte and a zero length byte. The string starts as zeros, so the loop
  // sets the tags alone: a count of 3 gives 04 00 04 00 04 00.
  std::string values(2 * count, '\0');
  for (std::size_t i = 0; i < values.size(); i += 2) values[i] = static_cast<char>(ber::kOctetString);
  ber::Writer attribute;
  attribute.begin(ber::kSequence);
  attribute.octets(attr);
  attribute.octets(values, ber::kSet);
  attribute.end();
  return entry_around(id, dn, attribute.bytes());
}

std::string search_reference_message(std::int32_t id, const std::vector<std::string>& urls) {
  ber::Writer w;
  w.begin(ber::kSequence);
  w.integer(id);
  w.begin(op::kSearchResultReference);
  for (const auto& u : urls) w.octets(u);
  w.end();
  w.end();
  return w.take();
}

std::string result_message(std::int32_t id, std::uint8_t op_tag, int rc, std::string_view matched, std::string_view text,
                           const std::vector<std::string>& referrals) {
  ber::Writer w;
  w.begin(ber::kSequence);
  w.integer(id);
  w.begin(op_tag);
  w.enumerated(rc);
  w.octets(matched);
  w.octets(text);
  // The referral field is optional, so an empty list leaves it out and does not send an empty
  // element.
  if (!referrals.empty()) {
    w.begin(ber::context(3, true));
    for (const auto& u : referrals) w.octets(u);
    w.end();
  }
  w.end();
  w.end();
  return w.take();
}

// --- Session ------------------------------------------------------------------------------

void FakeLdapSession::entry(std::int32_t id, std::string_view dn, const ldap::AttrValues& attrs) {
  out_ += search_entry_message(id, dn, attrs);
  // Past 1 MiB (1,048,576 bytes) the queue is written out in the middle of the script. The send
  // blocks while the client does not read, which holds the script back too.
  if (out_.size() > (1u << 20)) flush();  // keep a huge answer streaming
}

void FakeLdapSession::reference(std::int32_t id, const std::vector<std::string>& urls) {
  out_ += search_reference_message(id, urls);
}

void FakeLdapSession::intermediate(std::int32_t id) {
  ber::Writer w;
  w.begin(ber::kSequence);
  w.integer(id);
  w.begin(op::kIntermediateResponse);
  w.octets("1.3.6.1.4.1.4203.1.9.1.4", ber::context(0, false));
  w.octets("opaque", ber::context(1, false));
  w.end();
  w.end();
  out_ += w.bytes();
}

void FakeLdapSession::result(std::int32_t id, std::uint8_t op_tag, int rc, std::string_view matched,
                             std::string_view text) {
  out_ += result_message(id, op_tag, rc, matched, text);
}

void FakeLdapSession::answer(const FakeRequest& req, int rc, std::string_view matched, std::string_view text) {
  std::uint8_t tag = response_tag_for(req.op);
  // Nothing is queued for a request without a response tag, so a script may call this for any
  // request.
  if (tag != 0) result(req.id, tag, rc, matched, text);
}

void FakeLdapSession::notice_of_disconnection(int rc, std::string_view text) {
  ber::Writer w;
  w.begin(ber::kSequence);
  // Id 0 belongs to no request, which marks the message as unsolicited.
  w.integer(0);
  w.begin(op::kExtendedResponse);
  w.enumerated(rc);
  w.octets("");
  w.octets(text);
  w.octets("1.3.6.1.4.1.1466.20036", ber::context(10, false));
  w.end();
  w.end();
  out_ += w.bytes();
}

void FakeLdapSession::raw(std::string_view bytes) { out_.append(bytes); }

void FakeLdapSession::flush() {
  // The queue is emptied even when the client has gone, so unsent bytes are dropped and not tried
  // again.
  send_all(fd_, out_);
  out_.clear();
}

void FakeLdapSession::reset() { reset_ = true; }
void FakeLdapSession::close() { close_ = true; }

// --- Scripts ------------------------------------------------------------------------------

FakeScript root_dse_script(ldap::AttrValues attrs) {
  // The script owns its copy of the attributes, so it can outlive the caller's. The search base is
  // not looked at: a search anywhere gets the same entry.
  return [attrs = std::move(attrs)](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest) s.entry(req.id, "", attrs);
    s.answer(req);
  };
}

// --- Server -------------------------------------------------------------------------------

FakeLdapServer::FakeLdapServer(FakeScript script) : script_(std::move(script)) { listen_on_loopback(); }

FakeLdapServer::FakeLdapServer(NeverAnswers) : never_answers_(true) { listen_on_loopback(); }

void FakeLdapServer::listen_on_loopback() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake LDAP server: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back below, so servers in
  // parallel tests do not collide.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake LDAP server: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeLdapServer::~FakeLdapServer() {
  {
    // Under the lock a connection is either in the list already and shut down here, or accept_loop
    // sees stopping_ and closes it. The lock has to be released before the joins, since a worker
    // takes it to finish.
    std::lock_guard lk(mutex_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is joined before the workers because it adds to their list. The listening
  // descriptor is closed after both, so its number cannot be reused while accept_loop still holds
  // it.
  acceptor_.join();
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
}

void FakeLdapServer::hang_up() {
  std::lock_guard lk(mutex_);
  hung_up_ = true;
  // Shutdown wakes a worker blocked in recv but leaves the descriptor open; the worker closes it.
  // A connection accepted later ends when serve() finds hung_up_ set.
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

std::string FakeLdapServer::url() const { return fmt::format("ldap://127.0.0.1:{}", port_); }

void FakeLdapServer::accept_loop() {
  for (;;) {
    // Close-on-exec keeps programs the tests start from inheriting the socket, where a copy would
    // hold the connection open after the server closed it.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR && !stopping_) continue;
      return;
    }
    // Held until the worker is in the list, so the destructor sees both the descriptor and its
    // thread or neither.
    std::lock_guard lk(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    int number = ++accepted_;
    workers_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void FakeLdapServer::serve(int fd, int number) {
  std::string buf;
  std::vector<char> chunk(64 * 1024);
  bool linger_reset = false;
  for (bool open = !hung_up_; open;) {
    if (never_answers_) {
      // Read and drop until the client goes away.
      ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      continue;
    }
    // Handles every whole message in the buffer before reading again, since one recv may bring
    // several requests or part of one.
    for (;;) {
      auto size = ber::element_size(buf, kMaxRequest);
      if (!size) {
        open = false;
        break;
      }
      // With 10 bytes of a 14-byte message the loop leaves to read more; with 20 bytes it takes 14
      // and keeps 6 for the next round.
      if (!size->has_value() || **size > buf.size()) break;
      std::string message = buf.substr(0, **size);
      buf.erase(0, **size);
      auto decoded = decode_fake_request(message);
      FakeRequest req;
      if (decoded) {
        req = std::move(*decoded);
      } else {
        // Undecodable bytes are recorded too, with op 0, so a test can see what the client sent.
        req.raw = message;
      }
      req.connection = number;
      {
        // Recorded before the script runs, so a test woken by wait_requests may be ahead of the
        // answer. The lock is dropped before the script, which may therefore call requests().
        // Scripts of several connections can run at the same time and must guard state they share.
        std::lock_guard lk(mutex_);
        requests_.push_back(req);
      }
      changed_.notify_all();
      // Like a real server, give up on a client whose bytes are not LDAP (a TLS ClientHello,
      // say), and end the connection on an Unbind.
      if (!decoded || req.op == op::kUnbindRequest) {
        open = false;
        break;
      }
      // A new session per request, so queued bytes and close flags do not carry over.
      FakeLdapSession s(fd);
      if (script_) {
        script_(req, s);
      } else {
        s.answer(req);
      }
      s.flush();
      if (s.reset_ || s.close_) {
        // When a script asks for both, the reset wins over the orderly close.
        linger_reset = s.reset_;
        open = false;
        break;
      }
    }
    if (!open) break;
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk.data(), static_cast<std::size_t>(n));
  }
  {
    // The descriptor leaves the list and is closed under one lock. Otherwise hang_up() or the
    // destructor could shut down a number the system had already given to another socket. The
    // count rises after the close, so wait_closed returns once the socket is really closed.
    std::lock_guard lk(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    if (linger_reset) {
      // A zero linger time makes close() send RST instead of FIN.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
    ++closed_;
  }
  changed_.notify_all();
}

std::vector<FakeRequest> FakeLdapServer::requests() const {
  std::lock_guard lk(mutex_);
  // Returns a copy, so the caller can go through it while workers add more.
  return requests_;
}

bool FakeLdapServer::saw_unbind() const {
  std::lock_guard lk(mutex_);
  return std::any_of(requests_.begin(), requests_.end(),
                     [](const FakeRequest& r) { return r.op == op::kUnbindRequest; });
}

int FakeLdapServer::open_connections() const {
  std::lock_guard lk(mutex_);
  return accepted_ - closed_;
}

int FakeLdapServer::connections() const {
  std::lock_guard lk(mutex_);
  return accepted_;
}

bool FakeLdapServer::wait_closed(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mutex_);
  // Counts closes since the server started, not since this call: a second wait for one more close
  // needs n = 2. Returns at once when the count is already reached, and false on timeout.
  return changed_.wait_for(lk, timeout, [&] { return closed_ >= n; });
}

bool FakeLdapServer::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mutex_);
  return changed_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

// --- Client side helpers ------------------------------------------------------------------

std::shared_ptr<ldap::AnswerBudget> fresh_budget(const ldap::LdapLimits& limits) {
  return std::make_shared<ldap::AnswerBudget>(limits);
}

asio::awaitable<Result<ldap::Handle>> connect_fake(std::uint16_t port, std::shared_ptr<ldap::AnswerBudget> budget,
                                                          std::shared_ptr<ldap::AnswerBudget::Share> share) {
  if (!budget) budget = fresh_budget();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  // as_tuple turns a failed connect into an error code, which becomes a Result below and not an
  // exception.
  auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ldap::client_error("I/O error: " + ec.message());
  co_return ldap::start_connection(ldap::make_stream_transport(std::move(socket)), std::move(budget), std::move(share));
}

bool run_io(std::function<asio::awaitable<void>()> body, std::chrono::milliseconds limit) {
  asio::io_context ioc;
  bool finished = false;
  // A coroutine that threw counts as finished too; the throw is reported as a test failure and
  // does not change the return value.
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    finished = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "test coroutine threw: " << ex.what();
      } catch (...) {
        ADD_FAILURE() << "test coroutine threw";
      }
    }
  });
  ioc.run_for(limit);
  // Both are needed: a body that ended while the connection's driver still runs leaves the context
  // not stopped, and a body suspended with nothing pending stops the context without finishing.
  return finished && ioc.stopped();
}

void on_handle(const FakeLdapServer& server, std::function<asio::awaitable<void>(ldap::Handle)> body,
               std::shared_ptr<ldap::AnswerBudget> budget) {
  bool ended = run_io([&]() -> asio::awaitable<void> {
    auto handle = co_await connect_fake(server.port(), budget);
    if (!handle) {
      ADD_FAILURE() << handle.error();
      co_return;
    }
    // The handle is moved into the body, so it is gone once the body ends and the driver can end
    // too.
    co_await body(std::move(*handle));
  });
  EXPECT_TRUE(ended) << "the connection's driver did not end";
}

}  // namespace dorvane::test
