// The client's deadlines and bounds: a server that never answers an operation, a connection
// that never opens, a wait on work that cannot be cancelled, and search answers past their
// bounds. Each ends with its own text, and the connection is dropped.
#include "ldap/limits.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "ldap/client.hpp"
#include "ldap/connection.hpp"
#include "ldap/deadline.hpp"
#include "ldap/messages.hpp"
#include "runtime/blocking.hpp"
#include "support/fake_ldap_server.hpp"

namespace dorvane::ldap {
namespace {

using namespace test::fake_ldap;
using namespace std::chrono_literals;

const std::vector<std::string> kNoAttrs;

// Short deadlines and small bounds for the test, in a budget of its own that every connection
// of the test is opened with.
class LdapLimitsTest : public ::testing::Test {
 protected:
  void use(const LdapLimits& l) { limits_ = l; }
  std::shared_ptr<AnswerBudget> budget() const { return std::make_shared<AnswerBudget>(limits_); }
  // A connection to the fake server opened with the test's limits.
  void on_handle(const FakeLdapServer& server, std::function<asio::awaitable<void>(Handle)> body) const {
    test::on_handle(server, std::move(body), budget());
  }
  LdapLimits limits_{200ms, 200ms, kMaxSearchEntries, kMaxSearchBytes};
};

template <class T>
std::string text_of(const Result<T>& o) {
  return o ? "ok" : o.error();
}

TEST(LdapLimitTexts, SayWhatWasWaitedForAndHowLong) {
  EXPECT_EQ(connect_timeout_text(10s), "timed out: no connection to the directory server within 10 s");
  EXPECT_EQ(operation_timeout_text(60s), "timed out: no answer from the directory server within 60 s");
  EXPECT_EQ(operation_timeout_text(250ms), "timed out: no answer from the directory server within 250 ms");
  LdapLimits defaults;
  EXPECT_EQ(defaults.connect_timeout, 10s);
  EXPECT_EQ(defaults.operation_timeout, 60s);
}

// The server answers binds, or nothing at all, and never the operation under test.
TEST_F(LdapLimitsTest, EveryOperationFailsAtTheDeadlineAndTheConnectionIsDropped) {
  using Op = std::function<asio::awaitable<std::string>(Handle&)>;
  struct Case {
    std::string name;
    Op op;
  };
  const std::vector<Case> cases = {
      {"bind", [](Handle& h) -> asio::awaitable<std::string> { co_return text_of(co_await h.simple_bind("CN=a", "pw")); }},
      {"search",
       [](Handle& h) -> asio::awaitable<std::string> {
         co_return text_of(co_await h.search("DC=x", Scope::Subtree, "(objectClass=*)", kNoAttrs));
       }},
      {"add",
       [](Handle& h) -> asio::awaitable<std::string> {
         AttrValues attrs{{"objectClass", {"top"}}};
         co_return text_of(co_await h.add("CN=n,DC=x", attrs));
       }},
      {"modify",
       [](Handle& h) -> asio::awaitable<std::string> {
         std::vector<Mod> mods{Mod{Mod::Op::Replace, "description", {"d"}}};
         co_return text_of(co_await h.modify("CN=n,DC=x", mods));
       }},
      {"delete", [](Handle& h) -> asio::awaitable<std::string> { co_return text_of(co_await h.del("CN=n,DC=x")); }},
      {"modify DN",
       [](Handle& h) -> asio::awaitable<std::string> {
         co_return text_of(co_await h.modify_dn("CN=n,DC=x", "CN=m", true, std::nullopt));
       }},
  };
  const std::string timed_out = operation_timeout_text(200ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLdapServer server([&](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op == op::kBindRequest && c.name != "bind") s.answer(req);
    });
    on_handle(server, [&](Handle h) -> asio::awaitable<void> {
      if (c.name != "bind") EXPECT_EQ(text_of(co_await h.simple_bind("", "")), "ok");
      EXPECT_EQ(h.ended(), std::nullopt);
      EXPECT_EQ(co_await c.op(h), timed_out);
      // The handle says why the connection ended as soon as the operation has failed by it.
      EXPECT_EQ(h.ended(), timed_out);
      // The connection is gone: the server sees it end, and nothing more is sent.
      EXPECT_TRUE(server.wait_closed());
      EXPECT_EQ(text_of(co_await h.del("CN=later,DC=x")), "op send error: " + timed_out);
    });
    EXPECT_EQ(server.requests().size(), c.name == "bind" ? 1u : 2u);
  }
}

// Answers that come in time are not touched by a deadline that has been stopped.
TEST_F(LdapLimitsTest, AnswersInTimeKeepTheConnection) {
  FakeLdapServer server;
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(text_of(co_await h.del("CN=n" + std::to_string(i) + ",DC=x")), "ok");
    // Longer than the deadline after the last answer: nothing fires.
    asio::steady_timer pause(co_await asio::this_coro::executor, 400ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_EQ(text_of(co_await h.simple_bind("", "")), "ok");
  });
  EXPECT_EQ(server.requests().size(), 21u);
}

// A TCP listener whose queue of connections not yet accepted is full: the kernel drops new
// SYNs, so a connect to it waits until the client gives up.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // A backlog of 0 still queues one connection; two fill it.
    for (int i = 0; i < 2; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(LdapLimitsTest, OpeningGivesUpAtTheConnectDeadline) {
  FakeLdapServer silent{FakeLdapServer::NeverAnswers{}};
  FullListener full;
  struct Case {
    std::string what, url;
  };
  // A TLS handshake that the server never answers, and a TCP connect that is never accepted.
  const std::vector<Case> cases = {
      {"TLS handshake", "ldaps://127.0.0.1:" + std::to_string(silent.port())},
      {"TCP connect", "ldap://127.0.0.1:" + std::to_string(full.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "(did not finish)";
    EXPECT_TRUE(test::run_io([&]() -> asio::awaitable<void> {
      auto t = co_await open_transport(c.url, /*skip_tls=*/true, limits_.connect_timeout);
      text = t ? "open" : t.error();
    }));
    EXPECT_EQ(text, connect_timeout_text(200ms));
  }
  // The handshake's socket was closed, not left behind. (On a busy machine the deadline may
  // pass before the connect, so the count is not fixed.)
  EXPECT_LE(silent.connections(), 1);
  EXPECT_TRUE(silent.wait_closed(silent.connections()));
}

TEST_F(LdapLimitsTest, ConnectionsThatOpenInTimeAreNotTouched) {
  FakeLdapServer server;
  std::string text;
  EXPECT_TRUE(test::run_io([&]() -> asio::awaitable<void> {
    auto t = co_await open_transport(server.url(), false, limits_.connect_timeout);
    text = t ? "open" : t.error();
    // Past the deadline the transport still works.
    asio::steady_timer pause(co_await asio::this_coro::executor, 400ms);
    co_await pause.async_wait(asio::use_awaitable);
    if (t) {
      Handle h = start_connection(std::move(*t), budget());
      EXPECT_EQ(text_of(co_await h.simple_bind("", "")), "ok");
    }
  }));
  EXPECT_EQ(text, "open");
}

// Tasks for `within`, as plain functions: a coroutine's parameters live in its frame, so
// nothing they use can go away while a task is still winding down.
asio::awaitable<int> blocked_until(std::shared_future<void> released) {
  auto job = [released] {
    released.wait();
    return 42;
  };
  co_return co_await run_blocking(std::move(job));
}

asio::awaitable<int> sleep_an_hour(bool* aborted) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  *aborted = ec == asio::error::operation_aborted;
  co_return 1;
}

asio::awaitable<int> five() { co_return 5; }

// The resolver cannot be stopped: the wait for it ends at the deadline all the same, and
// what the work gives afterwards is dropped.
TEST(Within, GivesUpOnWorkThatCannotBeCancelled) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::optional<int> got = 7;
  EXPECT_TRUE(test::run_io([&]() -> asio::awaitable<void> {
    auto task = blocked_until(released);
    got = co_await within(50ms, std::move(task));
    release.set_value();  // only now may the work end
  }));
  EXPECT_EQ(got, std::nullopt);
}

TEST(Within, CancelsAWaitThatCanBeCancelledAndPassesValuesThrough) {
  bool aborted = false;
  std::optional<int> late = 7;
  std::optional<int> prompt;
  EXPECT_TRUE(test::run_io([&]() -> asio::awaitable<void> {
    auto slow = sleep_an_hour(&aborted);
    late = co_await within(50ms, std::move(slow));
    auto fast = five();
    prompt = co_await within(1h, std::move(fast));
  }));
  EXPECT_EQ(late, std::nullopt);
  EXPECT_TRUE(aborted);  // the hour-long wait was cancelled, so run_io could run dry
  EXPECT_EQ(prompt, 5);
}

TEST_F(LdapLimitsTest, ASearchPastItsBoundFailsAndDropsTheConnection) {
  struct Case {
    std::string what;
    std::size_t max_entries, max_bytes;
    int entries, references;
    std::size_t value_size;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"at the entry bound", 10, kMaxSearchBytes, 10, 0, 5, "ok"},
      {"one entry past it", 10, kMaxSearchBytes, 11, 0, 5, "search answer too large: more than 10 entries and references"},
      {"references count too", 10, kMaxSearchBytes, 6, 5, 5,
       "search answer too large: more than 10 entries and references"},
      {"within the byte bound", 1000, 4000, 3, 0, 1000, "ok"},
      {"past the byte bound", 1000, 4000, 4, 0, 1000, "search answer too large: more than 4000 bytes"},
      {"past a bound in MiB", 1000, 1024 * 1024, 3, 0, 400 * 1024, "search answer too large: more than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use(LdapLimits{10s, 10s, c.max_entries, c.max_bytes});
    const bool fits = c.expected == "ok";
    FakeLdapServer server([&](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op == op::kSearchRequest) {
        for (int i = 0; i < c.entries; ++i)
          s.entry(req.id, "CN=e" + std::to_string(i), {{"v", {std::string(c.value_size, 'x')}}});
        for (int i = 0; i < c.references; ++i) s.reference(req.id, {"ldap://elsewhere/DC=x"});
        // Past the bound the rest of the answer is still coming; none of it is kept.
        if (!fits)
          for (int i = 0; i < 100; ++i) s.entry(req.id, "CN=more", {});
      }
      s.answer(req);
    });
    on_handle(server, [&](Handle h) -> asio::awaitable<void> {
      auto r = co_await h.search("DC=x", Scope::Subtree, "(objectClass=*)", kNoAttrs);
      EXPECT_EQ(text_of(r), c.expected);
      EXPECT_EQ(h.ended(), fits ? std::nullopt : std::optional<std::string>(c.expected));
      if (fits) {
        if (r) EXPECT_EQ(r->entries.size(), static_cast<std::size_t>(c.entries));
        EXPECT_EQ(text_of(co_await h.simple_bind("", "")), "ok");
        co_return;
      }
      EXPECT_TRUE(server.wait_closed());
      EXPECT_EQ(text_of(co_await h.simple_bind("", "")), "op send error: " + c.expected);
    });
  }
}

// Answers small on the wire and large in memory. The bound counts what the decoded answer
// holds, while each message is decoded; a message larger than the read buffer counts its raw
// bytes as well, from the moment its id shows whose answer it joins, so that the rest of it is
// not waited for once it cannot fit.
TEST_F(LdapLimitsTest, AnAnswerIsBoundedByTheMemoryItTakesNotItsBytesOnTheWire) {
  constexpr std::size_t kBound = 1024 * 1024;
  const std::string too_large = "search answer too large: more than 1 MiB";
  struct Case {
    std::string what;
    int entries;
    std::size_t values;      // empty values per entry
    std::size_t sent_bytes;  // of the first entry, when only its start is sent
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Two megabytes on the wire, 32 MB decoded: refused before any of it is decoded.
      {"one entry of a million empty values", 1, 1'000'000, 0, too_large},
      // 20 KB each on the wire, a third of a megabyte each decoded: the fourth does not fit.
      {"entries of ten thousand empty values", 100, 10'000, 0, too_large},
      {"two of them fit", 2, 10'000, 0, "ok"},
      // The server sends the start of a message that cannot fit, then waits: the answer
      // fails at once, long before the operation's deadline.
      {"the start of a message that cannot fit", 1, 1'000'000, 200 * 1024, too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use(LdapLimits{10s, 30s, kMaxSearchEntries, kBound});
    const bool fits = c.expected == "ok";
    FakeLdapServer server([&](const FakeRequest& req, FakeLdapSession& s) {
      if (req.op != op::kSearchRequest) return s.answer(req);
      const std::string entry = test::empty_values_entry_message(req.id, "CN=hostile,DC=x", "description", c.values);
      if (c.sent_bytes != 0) return s.raw(std::string_view(entry).substr(0, c.sent_bytes));
      for (int i = 0; i < c.entries; ++i) {
        s.raw(entry);
        s.flush();
      }
      s.answer(req);
    });
    on_handle(server, [&](Handle h) -> asio::awaitable<void> {
      auto r = co_await h.search("DC=x", Scope::Subtree, "(objectClass=*)", kNoAttrs);
      EXPECT_EQ(text_of(r), c.expected);
      EXPECT_EQ(h.ended(), fits ? std::nullopt : std::optional<std::string>(c.expected));
      if (fits) {
        if (r) {
          EXPECT_EQ(r->entries.size(), static_cast<std::size_t>(c.entries));
          for (const auto& e : r->entries) EXPECT_EQ(e.text("description")->size(), c.values);
        }
        EXPECT_EQ(text_of(co_await h.simple_bind("", "")), "ok");
        co_return;
      }
      EXPECT_TRUE(server.wait_closed());
      EXPECT_EQ(text_of(co_await h.simple_bind("", "")), "op send error: " + c.expected);
    });
  }
}

// The answers of the other operations are decoded under the same bound.
TEST_F(LdapLimitsTest, ABindAnswerOfAMillionReferralsIsRefused) {
  use(LdapLimits{10s, 30s, kMaxSearchEntries, 1024 * 1024});
  const std::vector<std::string> referrals(1'000'000);
  FakeLdapServer server([&](const FakeRequest& req, FakeLdapSession& s) {
    s.raw(test::result_message(req.id, op::kBindResponse, 10, "", "", referrals));
  });
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    EXPECT_EQ(text_of(co_await h.simple_bind("", "")), "answer too large: more than 1 MiB");
    EXPECT_TRUE(server.wait_closed());
  });
}

}  // namespace
}  // namespace dorvane::ldap
