// The driver's read path for a large answer, the way a page uses it: the connection opened on
// the page's strand of a multi-threaded context. The driver reads on that same strand, decodes
// many messages per read and hands the answer over once, whole and in order.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ldap/client.hpp"
#include "ldap/stream_transport.hpp"
#include "support/fake_ldap_server.hpp"

namespace dorvane::ldap {
namespace {

using namespace test::fake_ldap;

// Counts the reads of the transport it wraps and notes every read that resumed off the page's
// strand.
class CountingTransport final : public Transport {
 public:
  CountingTransport(std::unique_ptr<Transport> inner, asio::strand<asio::any_io_executor> page)
      : inner_(std::move(inner)), page_(std::move(page)) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buf) override {
    IoResult r = co_await inner_->read_some(buf);
    ++reads;
    if (!page_.running_in_this_thread()) ++off_strand;
    co_return r;
  }
  asio::awaitable<IoResult> write_all(asio::const_buffer buf) override { return inner_->write_all(buf); }
  void close() override { inner_->close(); }
  asio::any_io_executor executor() override { return inner_->executor(); }

  static inline std::atomic<int> reads{0};
  static inline std::atomic<int> off_strand{0};

 private:
  std::unique_ptr<Transport> inner_;
  asio::strand<asio::any_io_executor> page_;
};

TEST(LdapDriver, FiveThousandEntriesReadOnThePagesStrandAndHandedOverWhole) {
  constexpr int kEntries = 5000;
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op != op::kSearchRequest) return s.answer(req);
    for (int i = 0; i < kEntries; ++i) {
      std::string n = std::to_string(i);
      s.entry(req.id, "CN=Bench User " + n + ",CN=Users,DC=dorvane,DC=test",
              {{"sAMAccountName", {"bench" + n}},
               {"givenName", {"Bench"}},
               {"sn", {"User " + n}},
               {"displayName", {"Bench User " + n}},
               {"mail", {"bench" + n + "@dorvane.test"}},
               {"userAccountControl", {"512"}}});
    }
    s.answer(req);
  });

  asio::io_context io;
  auto page = asio::make_strand(io.get_executor());
  std::promise<void> finished;
  std::vector<std::string> problems;
  bool resumed_on_page = false;
  std::size_t count = 0;
  std::string first, last;
  auto body = [&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), server.port());
    auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      problems.push_back("connect: " + ec.message());
      co_return;
    }
    auto transport = std::make_unique<CountingTransport>(make_stream_transport(std::move(socket)), page);
    Handle h = start_connection(std::move(transport), test::fresh_budget());
    std::vector<std::string> attrs{"sAMAccountName", "givenName", "sn", "displayName", "mail", "userAccountControl"};
    auto r = co_await h.search("DC=dorvane,DC=test", Scope::Subtree, "(objectClass=user)", std::move(attrs));
    resumed_on_page = page.running_in_this_thread();
    if (!r) {
      problems.push_back(r.error());
      co_return;
    }
    count = r->entries.size();
    if (count != 0) {
      first = r->entries.front().text("sAMAccountName")->at(0);
      last = r->entries.back().text("mail")->at(0);
    }
  };
  asio::co_spawn(page, body(), [&](std::exception_ptr) { finished.set_value(); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  auto done = finished.get_future().wait_for(std::chrono::seconds(60));
  for (auto& t : threads) t.join();  // the driver ends with the last handle
  ASSERT_EQ(done, std::future_status::ready);

  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(count, static_cast<std::size_t>(kEntries));
  EXPECT_EQ(first, "bench0");
  EXPECT_EQ(last, "bench4999@dorvane.test");
  EXPECT_TRUE(resumed_on_page);
  // Every read resumed on the page's strand, and each read carried many messages.
  EXPECT_EQ(CountingTransport::off_strand.load(), 0);
  EXPECT_GT(CountingTransport::reads.load(), 0);
  EXPECT_LT(CountingTransport::reads.load(), kEntries / 20);
}

}  // namespace
}  // namespace dorvane::ldap
