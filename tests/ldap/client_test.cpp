/*
 * Drives the LDAP client from its public handle and checks both ends: what the caller gets back
 * and what the server received. Most tests script a fake server with a callback that runs for each
 * request, run a coroutine on a connected handle, and afterwards inspect the recorded requests or
 * the captured log. The failure tests follow one cause through the pending operation, later
 * operations, the handle's ended() text and a single logged warning. The last tests replace the
 * fake server with a Unix socket pair, a TLS stream that is not connected, and a real domain
 * controller.
 */
#include "ldap/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_ldap_server.hpp"
#include "ldap/ber.hpp"
#include "ldap/filter_parser.hpp"
#include "ldap/messages.hpp"
#include "ldap/stream_transport.hpp"
#include "log/logger.hpp"

namespace dorvane::ldap {
namespace {

using namespace test::fake_ldap;

// Captures standard output, where the console logger writes, for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    // The static makes the logger install once per process, however many captures are created; the
    // comma expression just supplies a value to initialise it with.
    static const bool installed = (log::install(std::nullopt, false), true);
    (void)installed;
    ::testing::internal::CaptureStdout();
  }
  // GoogleTest allows one capture of standard output at a time, so a test that leaves without
  // calling take() must still end its capture here, or the next LogCapture would abort the run.
  ~LogCapture() {
    if (!taken_) (void)::testing::internal::GetCapturedStdout();
  }
  // Ends the capture as well as returning its text, so it may be called once per object, after the
  // last output of interest.
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

// Returns the cause part of each connection warning, in the order logged. The text after `key` is
// cut at the end of its line, so a line ending in "error: X" gives "X". If the last line has no
// newline, the oversized length is clipped by substr() and the next find() starts at npos, which
// ends the loop.
std::vector<std::string> warnings(const std::string& out) {
  std::vector<std::string> found;
  const std::string key = "Dorvane::ldap: LDAP connection error: ";
  std::size_t pos = 0;
  while ((pos = out.find(key, pos)) != std::string::npos) {
    std::size_t eol = out.find('\n', pos);
    found.push_back(out.substr(pos + key.size(), eol - pos - key.size()));
    pos = eol;
  }
  return found;
}

// The ASSERT sits in a plain function because it leaves by `return`, which a coroutine may not
// contain. It therefore ends this helper alone, and the calling coroutine goes on. That is why the
// coroutines below use EXPECT and co_return themselves.
void expect_error(const Result<LdapResult>& o, const std::string& text) {
  ASSERT_FALSE(o.ok()) << "expected: " << text;
  EXPECT_EQ(o.error(), text);
}

void expect_error(const Result<SearchResult>& o, const std::string& text) {
  ASSERT_FALSE(o.ok()) << "expected: " << text;
  EXPECT_EQ(o.error(), text);
}

// Linux's number and wording for ECONNRESET. The same text is expected in operation errors, in
// ended() and in the log, so all three must be built from one formatted cause.
const std::string kReset = "I/O error: Connection reset by peer (os error 104)";
const std::vector<std::string> kNoAttrs;  // every user attribute

TEST(LdapClient, EveryOperationReachesTheServerAsEncoded) {
  FakeLdapServer server;
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    auto bind = co_await h.simple_bind("CN=Admin,DC=x", "pw");
    EXPECT_TRUE(bind.ok());
    // Arguments are built before each co_await: g++ 12 cannot keep an initializer list's
    // array alive across a suspension point.
    std::vector<std::string> attrs{"cn", "mail"};
    auto search = co_await h.search("DC=x", Scope::OneLevel, "(objectClass=user)", attrs);
    EXPECT_TRUE(search.ok());
    // "top" is given twice on purpose, as is "a" in the modification below. The server must see
    // each value once, in order of first appearance: {"top", "user", "top"} arrives as {"top",
    // "user"}.
    AttrValues entry{{"objectClass", {"top", "user", "top"}}, {"cn", {"n"}}};
    EXPECT_TRUE((co_await h.add("CN=n,DC=x", entry)).ok());
    // A Replace without values is legal and must arrive with an empty set, unlike an Add of an
    // entry, where an empty set is refused before sending.
    std::vector<Mod> mods{Mod{Mod::Op::Replace, "description", {}}, Mod{Mod::Op::Add, "member", {"a", "b", "a"}}};
    EXPECT_TRUE((co_await h.modify("CN=n,DC=x", mods)).ok());
    EXPECT_TRUE((co_await h.modify_dn("CN=n,DC=x", "CN=m", true, std::string("OU=o,DC=x"))).ok());
    EXPECT_TRUE((co_await h.del("CN=m,OU=o,DC=x")).ok());
  });
  // Waiting for the close makes sure the server has finished with the connection before its record
  // of requests is read.
  ASSERT_TRUE(server.wait_closed());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 6u);
  // Message ids start at 1 and rise by one per request, so the ids also confirm that nothing else
  // was sent in between.
  for (std::size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].id, static_cast<int>(i + 1));

  EXPECT_EQ(reqs[0].op, op::kBindRequest);
  EXPECT_EQ(reqs[0].version, 3);
  EXPECT_EQ(reqs[0].dn, "CN=Admin,DC=x");
  EXPECT_EQ(reqs[0].password, "pw");

  EXPECT_EQ(reqs[1].op, op::kSearchRequest);
  EXPECT_EQ(reqs[1].dn, "DC=x");
  // On the wire OneLevel is 1. The zeros below mean that aliases are not dereferenced and that the
  // client asks for no size or time limit.
  EXPECT_EQ(reqs[1].scope, 1);
  EXPECT_EQ(reqs[1].deref, 0);
  EXPECT_EQ(reqs[1].size_limit, 0);
  EXPECT_EQ(reqs[1].time_limit, 0);
  EXPECT_FALSE(reqs[1].types_only);
  // The recorded filter is compared with the parser's own encoding of the same text, so this shows
  // that the filter is passed on unchanged; it does not test the parser.
  EXPECT_EQ(reqs[1].filter, *parse_filter("(objectClass=user)"));
  EXPECT_EQ(reqs[1].attrs, (std::vector<std::string>{"cn", "mail"}));

  EXPECT_EQ(reqs[2].op, op::kAddRequest);
  ASSERT_EQ(reqs[2].attributes.size(), 2u);
  EXPECT_EQ(reqs[2].attributes[0].second, (std::vector<std::string>{"top", "user"}));

  EXPECT_EQ(reqs[3].op, op::kModifyRequest);
  ASSERT_EQ(reqs[3].mods.size(), 2u);
  EXPECT_EQ(reqs[3].mods[0].op, Mod::Op::Replace);
  EXPECT_TRUE(reqs[3].mods[0].values.empty());
  EXPECT_EQ(reqs[3].mods[1].values, (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(reqs[4].op, op::kModifyDnRequest);
  EXPECT_EQ(reqs[4].new_rdn, "CN=m");
  EXPECT_TRUE(reqs[4].delete_old_rdn);
  EXPECT_EQ(reqs[4].new_superior, std::optional<std::string>("OU=o,DC=x"));

  EXPECT_EQ(reqs[5].op, op::kDelRequest);
  EXPECT_EQ(reqs[5].dn, "CN=m,OU=o,DC=x");
  EXPECT_FALSE(server.saw_unbind());
}

TEST(LdapClient, DroppingTheLastHandleClosesTheSocketWithoutUnbind) {
  FakeLdapServer server;
  LogCapture log;
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await h.simple_bind("", "")).ok());
    {
      // Both handles share one connection, so the end of this scope drops one of two owners. The
      // short wait that follows expects a time-out: a close seen within those 50 ms would mean
      // that the first drop had ended the connection.
      Handle copy = h;
      EXPECT_TRUE((co_await copy.del("CN=a")).ok());
    }
    // One copy gone: the connection stays open for the other.
    EXPECT_FALSE(server.wait_closed(1, std::chrono::milliseconds(50)));
    EXPECT_TRUE((co_await h.del("CN=b")).ok());
  });
  EXPECT_TRUE(server.wait_closed(1));
  EXPECT_FALSE(server.saw_unbind());
  // The bind and the two deletes are the whole traffic, so dropping the handles put no further
  // request on the wire.
  EXPECT_EQ(server.requests().size(), 3u);
  // Giving up the connection on purpose must not be reported as a connection error.
  EXPECT_TRUE(warnings(log.take()).empty());
}

TEST(LdapClient, ManyOperationsInFlightAreRoutedById) {
  constexpr std::size_t kN = 24;
  std::vector<FakeRequest> held;  // touched only by the server's connection thread
  // Nothing is answered until the last of the 24 requests is in, which forces all of them to be in
  // flight together. The call for that last request then answers them all.
  FakeLdapServer server([&](const FakeRequest& req, FakeLdapSession& s) {
    held.push_back(req);
    if (held.size() < kN) return;
    // Answer in reverse order of arrival, interleaving the operations' messages.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      if (it->op == op::kSearchRequest) s.entry(it->id, "CN=first," + it->dn, {{"base", {it->dn}}});
    }
    // The second entries go out in order of arrival, while the first entries and the final results
    // go out in reverse, so a client that matched answers by position would mix them up.
    for (auto& r : held) {
      if (r.op == op::kSearchRequest) s.entry(r.id, "CN=second," + r.dn, {});
    }
    // Each result carries its request's own DN as text, which lets every operation verify that the
    // answer it got was meant for it.
    for (auto it = held.rbegin(); it != held.rend(); ++it) s.answer(*it, 0, "", it->dn);
  });
  std::atomic<int> checked{0};
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < kN; ++i) {
      std::string base = "OU=" + std::to_string(i);
      // One operation in three is a delete, which gives 8 deletes among 16 searches, so
      // single-answer and streamed operations share the connection.
      if (i % 3 == 2) {
        asio::co_spawn(
            ex,
            [h, base, &checked]() mutable -> asio::awaitable<void> {
              auto r = co_await h.del(base);
              EXPECT_TRUE(r.ok());
              if (r.ok()) {
                EXPECT_EQ(r->text, base);
              }
              ++checked;
            },
            asio::detached);
        continue;
      }
      // The handle and the base are captured by value because the loop and the outer coroutine end
      // while the operations are still waiting. co_spawn keeps the lambda, and with it the
      // captures, until the operation is done.
      asio::co_spawn(
          ex,
          [h, base, &checked]() mutable -> asio::awaitable<void> {
            auto r = co_await h.search(base, Scope::Base, "(objectClass=*)", kNoAttrs);
            EXPECT_TRUE(r.ok());
            if (!r.ok()) co_return;
            EXPECT_EQ(r->result.text, base);
            if (r->entries.size() == 2u) {
              EXPECT_EQ(r->entries[0].dn, "CN=first," + base);
              EXPECT_EQ(r->entries[1].dn, "CN=second," + base);
              EXPECT_EQ(*r->entries[0].text("base"), std::vector<std::string>{base});
            } else {
              ADD_FAILURE() << "entries: " << r->entries.size();
            }
            ++checked;
          },
          asio::detached);
    }
    co_return;
  });
  // A search that fails returns before it is counted, so an operation that fails or never finishes
  // shows up here too. The check relies on on_handle() returning after the spawned operations have
  // ended, not just the outer coroutine.
  EXPECT_EQ(checked.load(), static_cast<int>(kN));
  EXPECT_TRUE(server.wait_closed());
}

TEST(LdapClient, ManyOperationsOnAMultiThreadedContext) {
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kSearchRequest) s.entry(req.id, req.dn, {});
    s.answer(req);
  });
  // Four threads run this context, so operations may start and resume on different threads at the
  // same moment while sharing one connection. The per-request DN check below catches answers
  // routed to the wrong operation.
  asio::io_context ioc(4);
  std::atomic<int> ok{0};
  constexpr int kN = 400;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto h = co_await test::connect_fake(server.port());
        if (!h) co_return;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kN; ++i) {
          asio::co_spawn(
              ex,
              [h = *h, i, &ok]() mutable -> asio::awaitable<void> {
                std::string base = "CN=" + std::to_string(i);
                // The vector lives in the coroutine's frame, so it remains valid while the search
                // is suspended.
                std::vector<std::string> attrs{"cn"};
                auto r = co_await h.search(base, Scope::Base, "(cn=*)", attrs);
                if (r.ok() && r->entries.size() == 1 && r->entries[0].dn == base) ++ok;
              },
              asio::detached);
        }
      },
      asio::detached);
  std::vector<std::thread> threads;
  // The time limit turns a lost wake-up into a failed test instead of a hang.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run_for(std::chrono::seconds(60)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kN);
  // A context counts as stopped when it has run out of work. If run_for() had merely reached its
  // 60 seconds, this would be false, so it tells a full finish from a time-out.
  EXPECT_TRUE(ioc.stopped());
  EXPECT_TRUE(server.wait_closed());
}

TEST(LdapClient, AResetMidSearchEndsTheSearchStreamAndWarnsOnce) {
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op != op::kSearchRequest) return s.answer(req);
    // Two complete entries precede the reset, yet the search below must fail as a whole: entries
    // already received do not turn an unfinished search into a success.
    s.entry(req.id, "CN=a", {{"cn", {"a"}}});
    s.entry(req.id, "CN=b", {{"cn", {"b"}}});
    s.reset();
  });
  LogCapture log;
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await h.simple_bind("", "")).ok());
    expect_error(co_await h.search("DC=x", Scope::Subtree, "(cn=*)", kNoAttrs), "premature end of search stream");
    // The connection is over, and the handle says why: a later request is refused at once.
    EXPECT_EQ(h.ended(), kReset);
    // The prefix tells when the connection was lost. "op send error" means the request was refused
    // because the connection had already ended, while "result recv error" or "premature end of
    // search stream" means the operation was waiting at that moment.
    expect_error(co_await h.del("CN=a"), "op send error: " + kReset);
    expect_error(co_await h.search("DC=x", Scope::Subtree, "(cn=*)", kNoAttrs), "op send error: " + kReset);
  });
  auto w = warnings(log.take());
  // Three operations failed, but the loss of the connection is logged once, not once per
  // operation.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], kReset);
}

TEST(LdapClient, AResetWhileWaitingForAResultFailsTheOperation) {
  FakeLdapServer server([](const FakeRequest&, FakeLdapSession& s) { s.reset(); });
  LogCapture log;
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    // The bind has been sent and is waiting, so the cause comes with the receive prefix; a search
    // in the same position reports a premature end instead.
    expect_error(co_await h.simple_bind("CN=x", "y"), "result recv error: " + kReset);
  });
  auto w = warnings(log.take());
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], kReset);
}

TEST(LdapClient, TheServerClosingWhileHandlesLiveIsAFailure) {
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    s.answer(req);
    s.close();
  });
  LogCapture log;
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await h.simple_bind("", "")).ok());
    // The server has closed its end before the next request is made; whether the driver has
    // seen it yet or sees it while waiting, the request fails.
    EXPECT_TRUE(server.wait_closed());
    // Two outcomes are right here, so the result is kept and compared with both texts. The failure
    // also shows that the client has noticed the close, which leaves one possible text for the
    // next request.
    auto r = co_await h.del("CN=x");
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_TRUE(r.error() == "op send error: I/O error: the server closed the connection" ||
                  r.error() == "result recv error: I/O error: the server closed the connection")
          << r.error();
    }
    expect_error(co_await h.del("CN=y"), "op send error: I/O error: the server closed the connection");
    EXPECT_EQ(h.ended(), "I/O error: the server closed the connection");
  });
  auto w = warnings(log.take());
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "I/O error: the server closed the connection");
}

TEST(LdapClient, ANoticeOfDisconnectionEndsTheConnection) {
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kBindRequest) return s.answer(req);
    s.notice_of_disconnection(52, "server shutting down");
  });
  LogCapture log;
  // The part from "rc=" on has the same form as result_own_text(), with the code, matched DN and
  // text taken from the notice.
  const std::string notice =
      "the server sent a notice of disconnection: rc=52 (unavailable), dn: \"\", text: \"server shutting down\"";
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await h.simple_bind("", "")).ok());
    std::vector<Mod> mods(1, Mod{Mod::Op::Delete, "a", {}});
    // The modify is in flight when the notice arrives and fails as a receive; the delete after it
    // is refused as a send. Both carry the server's own explanation instead of a bare end of
    // stream.
    expect_error(co_await h.modify("CN=x", mods), "result recv error: " + notice);
    expect_error(co_await h.del("CN=x"), "op send error: " + notice);
    EXPECT_EQ(h.ended(), notice);
  });
  EXPECT_TRUE(server.wait_closed());
  auto w = warnings(log.take());
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], notice);
}

TEST(LdapClient, ResultCodesOtherThanZeroAreResultErrors) {
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    switch (req.op) {
      case op::kBindRequest: return s.answer(req, 49, "", "80090308: LdapErr: DSID-0C0903A9, data 52e, v1db1");
      case op::kSearchRequest:
        // An entry comes before the error code, so the search must discard it and report the code.
        s.entry(req.id, "CN=early", {});
        return s.answer(req, 32, "DC=x", "no such base");
      case op::kAddRequest: return s.answer(req, 68, "", "exists");
      case op::kModifyRequest: return s.answer(req, 19, "", "");
      case op::kDelRequest: return s.answer(req, 66, "", "has children");
      case op::kModifyDnRequest: return s.answer(req, 10, "", "go elsewhere");
      default: return;
    }
  });
  std::vector<Error> errors;
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    // Takes either result type, since searches and the other operations return different ones. An
    // unexpected success adds no element, which the size check below then catches before the two
    // lists are compared by index.
    auto keep = [&](auto&& o) {
      if (o.ok()) ADD_FAILURE() << "unexpected success";
      else errors.push_back(Error{o.error(), o.error_code()});
    };
    keep(co_await h.simple_bind("CN=a", "wrong"));
    // The base asked for differs from the DN in the answer, so the expected "DC=x" can only come
    // from the server's result and not from the request.
    keep(co_await h.search("DC=x,DC=y", Scope::Base, "(objectClass=*)", kNoAttrs));
    AttrValues entry{{"cn", {"a"}}};
    keep(co_await h.add("CN=a", entry));
    std::vector<Mod> mods{Mod{Mod::Op::Replace, "x", {"1"}}};
    keep(co_await h.modify("CN=a", mods));
    keep(co_await h.del("CN=a"));
    keep(co_await h.modify_dn("CN=a", "CN=b", true, std::nullopt));
  });
  // In the order of the calls above, because the two lists are matched by index.
  struct Want {
    int rc;
    const char* text;
  } want[] = {
      {49,
       "LDAP operation result: rc=49 (invalidCredentials), dn: \"\", text: \"80090308: LdapErr: DSID-0C0903A9, data "
       "52e, v1db1\""},
      {32, "LDAP operation result: rc=32 (noSuchObject), dn: \"DC=x\", text: \"no such base\""},
      {68, "LDAP operation result: rc=68 (entryAlreadyExists), dn: \"\", text: \"exists\""},
      {19, "LDAP operation result: rc=19 (constraintViolation), dn: \"\", text: \"\""},
      {66, "LDAP operation result: rc=66 (notAllowedOnNonLeaf), dn: \"\", text: \"has children\""},
      {10, "LDAP operation result: rc=10 (referral), dn: \"\", text: \"go elsewhere\""},
  };
  ASSERT_EQ(errors.size(), std::size(want));
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_NE(errors[i].code, 0);
    EXPECT_EQ(errors[i].code, want[i].rc);
    EXPECT_EQ(errors[i].text, want[i].text);
  }
}

TEST(LdapClient, ResultCodeNamesFollowTheProtocol) {
  // Besides the named codes, the list has gaps inside the range (9, 15, 35, 70) and values outside
  // it (-1, 4096). All of these must give "unknown", so a lookup by plain index would not do.
  struct Case {
    int rc;
    const char* name;
  } cases[] = {{0, "success"},          {1, "operationsError"},     {2, "protocolError"},
               {4, "sizeLimitExceeded"}, {8, "strongerAuthRequired"}, {9, "unknown"},
               {10, "referral"},         {14, "saslBindInProgress"},  {15, "unknown"},
               {16, "noSuchAttribute"},  {21, "invalidAttributeSyntax"}, {32, "noSuchObject"},
               {34, "invalidDNSyntax"},  {35, "unknown"},             {36, "aliasDereferencingProblem"},
               {48, "inappropriateAuthentication"}, {50, "insufficientAccessRights"},
               {53, "unwillingToPerform"}, {54, "loopDetect"},       {64, "namingViolation"},
               {69, "objectClassModsProhibited"}, {70, "unknown"},   {71, "affectsMultipleDSAs"},
               {80, "other"},            {88, "abandoned"},           {122, "assertionFailed"},
               {-1, "unknown"},          {4096, "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(result_code_name(c.rc), c.name) << c.rc;
  LdapResult r{53, "CN=x", "no", {}};
  // Unlike an operation's error, this text has no "LDAP operation result: " in front, so other
  // messages can embed it.
  EXPECT_EQ(result_own_text(r), "rc=53 (unwillingToPerform), dn: \"CN=x\", text: \"no\"");
}

TEST(LdapClient, SearchKeepsReferencesApartAndDropsIntermediateResponses) {
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    s.intermediate(req.id);
    // The explicit length keeps the final zero byte, which a plain C string would lose. The bytes
    // are not valid UTF-8, so the value must be offered by bytes() and not by text().
    s.entry(req.id, "CN=one", {{"cn", {"one"}}, {"objectGUID", {std::string("\x2d\xa9\x82\x00", 4)}}});
    s.reference(req.id, {"ldap://dorvane.test/DC=DomainDnsZones,DC=dorvane,DC=test"});
    s.intermediate(req.id);
    // One value is valid text and the other is not. The attribute is kept whole as bytes, so the
    // readable value is not separated from its neighbour.
    s.entry(req.id, "CN=two", {{"description", {"ok", "\xfe"}}});
    s.reference(req.id, {"ldap://a/x", "ldap://b/x"});
    s.answer(req);
  });
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    auto r = co_await h.search("DC=x", Scope::Subtree, "(objectClass=*)", kNoAttrs);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) co_return;
    if (r->entries.size() != 2u) {
      ADD_FAILURE() << "entries: " << r->entries.size();
      co_return;
    }
    EXPECT_EQ(r->entries[0].dn, "CN=one");
    EXPECT_EQ(*r->entries[0].text("cn"), std::vector<std::string>{"one"});
    // A null pointer here means "not available as text"; the next line shows that the value is
    // still there as bytes.
    EXPECT_EQ(r->entries[0].text("objectGUID"), nullptr);
    EXPECT_EQ(r->entries[0].bytes("objectGUID")->at(0), std::string("\x2d\xa9\x82\x00", 4));
    EXPECT_EQ(*r->entries[1].bytes("description"), (std::vector<std::string>{"ok", "\xfe"}));
    // Grouping follows the messages: the second reference offers two alternatives for one place,
    // so its URLs stay together in one inner list.
    EXPECT_EQ(r->references, (std::vector<std::vector<std::string>>{
                                 {"ldap://dorvane.test/DC=DomainDnsZones,DC=dorvane,DC=test"},
                                 {"ldap://a/x", "ldap://b/x"}}));
  });
}

TEST(LdapClient, ASearchEndingInAnErrorCodeGivesNoEntries) {
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    for (int i = 0; i < 5; ++i) s.entry(req.id, "CN=" + std::to_string(i), {});
    s.answer(req, 4);
  });
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    std::vector<std::string> attrs{"dn"};
    auto r = co_await h.search("DC=x", Scope::Subtree, "(objectClass=user)", attrs);
    // A size limit reached is an error like any other code, so a caller cannot mistake the five
    // entries sent for the complete answer.
    expect_error(r, "LDAP operation result: rc=4 (sizeLimitExceeded), dn: \"\", text: \"\"");
    if (!r.ok()) {
      EXPECT_EQ(r.error_code(), 4);
    }
  });
}

TEST(LdapClient, RequestsRefusedBeforeSendingLeaveTheWireUntouched) {
  FakeLdapServer server;
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    // An unclosed parenthesis here and a filter without parentheses in the next call are both
    // refused by the parser, before any request is sent.
    expect_error(co_await h.search("DC=x", Scope::Subtree, "(cn=x", kNoAttrs), "filter parse error");
    expect_error(co_await h.search("DC=x", Scope::Subtree, "objectClass=*", kNoAttrs), "filter parse error");
    // One attribute without values is enough to refuse the whole entry, even though "cn" is fine.
    AttrValues entry{{"cn", {"a"}}, {"description", {}}};
    expect_error(co_await h.add("CN=a", entry), "empty value set for Add");
    // The connection is still good.
    EXPECT_TRUE((co_await h.del("CN=a")).ok());
  });
  auto reqs = server.requests();
  // Three calls were refused, so the delete is the sole request the server has seen.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].op, op::kDelRequest);
  EXPECT_EQ(reqs[0].id, 1);  // refused requests took no message id on the wire
}

TEST(LdapClient, AHandleWithoutAConnectionSendsNothing) {
  bool ended = test::run_io([&]() -> asio::awaitable<void> {
    Handle h;
    EXPECT_FALSE(h.valid());
    // The same words serve as the reason in the operation errors below, after the usual "op send
    // error: " prefix.
    EXPECT_EQ(h.ended(), "no connection");
    expect_error(co_await h.simple_bind("", ""), "op send error: no connection");
    expect_error(co_await h.search("", Scope::Base, "(objectClass=*)", kNoAttrs), "op send error: no connection");
  });
  EXPECT_TRUE(ended);
}

// Answers that break the protocol end the connection with a protocol error.
TEST(LdapClient, ProtocolViolationsEndTheConnection) {
  // `answer` replies to the first request, a bind with message id 1, which is where "101" (1 +
  // 100) comes from. `cause` is expected twice: behind the receive prefix in the bind's error, and
  // alone in the log. In "malformed content" the outer length is right, but the response holds the
  // single byte 0a: a tag with no length after it, hence "truncated header".
  struct Case {
    const char* name;
    std::function<void(const FakeRequest&, FakeLdapSession&)> answer;
    const char* cause;
  } cases[] = {
      {"response to an unknown message id",
       [](const FakeRequest& r, FakeLdapSession& s) { s.result(r.id + 100, op::kBindResponse, 0); },
       "LDAP protocol error: response to unknown message id 101"},
      {"response of the wrong type", [](const FakeRequest& r, FakeLdapSession& s) { s.result(r.id, op::kAddResponse, 0); },
       "LDAP protocol error: unexpected response type to message id 1"},
      {"search entry for a bind", [](const FakeRequest& r, FakeLdapSession& s) { s.entry(r.id, "CN=x", {}); },
       "LDAP protocol error: unexpected response type to message id 1"},
      {"unsolicited message that is not a notice",
       [](const FakeRequest&, FakeLdapSession& s) { s.result(0, op::kBindResponse, 0); },
       "LDAP protocol error: unsolicited message other than a notice of disconnection"},
      {"bytes that are not a message", [](const FakeRequest&, FakeLdapSession& s) { s.raw("\x04\x01x"); },
       "LDAP protocol error: a message does not begin with a SEQUENCE"},
      {"indefinite length", [](const FakeRequest&, FakeLdapSession& s) { s.raw(std::string("\x30\x80\x00\x00", 4)); },
       "LDAP protocol error: indefinite length"},
      // The server claims a huge message and then waits: refused from the header alone,
      // without buffering or waiting for the bytes.
      {"bogus huge length", [](const FakeRequest&, FakeLdapSession& s) { s.raw("\x30\x84\x7f\xff\xff\xff"); },
       "LDAP protocol error: message too large"},
      {"malformed content",
       [](const FakeRequest&, FakeLdapSession& s) { s.raw(std::string("\x30\x06\x02\x01\x01\x61\x01\x0a", 8)); },
       "LDAP protocol error: truncated header"},
      {"truncated message, then the end of the stream",
       [](const FakeRequest&, FakeLdapSession& s) {
         // The header promises 12 bytes (0c) and 3 follow. An incomplete message is no protocol
         // error by itself, as the rest may still come, so the close that follows gives the cause.
         s.raw(std::string("\x30\x0c\x02\x01\x01", 5));
         s.close();
       },
       "I/O error: the server closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, connection and capture, since a violation ends the connection
    // and one warning is expected per case.
    FakeLdapServer server(c.answer);
    LogCapture log;
    on_handle(server, [&](Handle h) -> asio::awaitable<void> {
      expect_error(co_await h.simple_bind("", ""), std::string("result recv error: ") + c.cause);
    });
    EXPECT_TRUE(server.wait_closed());
    auto w = warnings(log.take());
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], c.cause);
  }
}

TEST(LdapClient, LargeValuesAcrossManyReads) {
  // Large enough to need many reads, with an odd size so that the value does not end on a round
  // buffer boundary.
  const std::string big(5 * 1024 * 1024 + 17, 'q');
  FakeLdapServer server([&](const FakeRequest& req, FakeLdapSession& s) {
    s.entry(req.id, "CN=big", {{"jpegPhoto", {big}}, {"cn", {"big"}}});
    // The small entry shows that reading resumes exactly where the large message ended; a
    // miscounted byte would spoil this one.
    s.entry(req.id, "CN=small", {{"cn", {"small"}}});
    s.answer(req);
  });
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    auto r = co_await h.search("DC=x", Scope::Subtree, "(cn=*)", kNoAttrs);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) co_return;
    if (r->entries.size() != 2u) {
      ADD_FAILURE() << "entries: " << r->entries.size();
      co_return;
    }
    EXPECT_EQ(r->entries[0].text("jpegPhoto")->at(0), big);
    EXPECT_EQ(r->entries[1].dn, "CN=small");
  });
}

TEST(LdapClient, AHugeResultSetArrivesWhole) {
  // Large enough that quadratic buffering would blow through the test's time-out; the bench
  // scripts, not this test, measure how fast it is.
  constexpr int kEntries = 40000;
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    for (int i = 0; i < kEntries; ++i) {
      std::string n = std::to_string(i);
      s.entry(req.id, "CN=user" + n + ",CN=Users,DC=dorvane,DC=test",
              {{"sAMAccountName", {"user" + n}}, {"userAccountControl", {"512"}}});
    }
    s.answer(req);
  });
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    std::vector<std::string> attrs{"sAMAccountName", "userAccountControl"};
    auto r = co_await h.search("DC=dorvane,DC=test", Scope::Subtree, "(objectClass=user)", attrs);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) co_return;
    if (r->entries.size() != static_cast<std::size_t>(kEntries)) {
      ADD_FAILURE() << "entries: " << r->entries.size();
      co_return;
    }
    // The first and last entries are checked because the count alone would not reveal a changed
    // order: the last must be number 39999.
    EXPECT_EQ(r->entries.front().dn, "CN=user0,CN=Users,DC=dorvane,DC=test");
    EXPECT_EQ(*r->entries.back().text("sAMAccountName"), std::vector<std::string>{"user39999"});
  });
}

TEST(LdapClient, ASilentServerHoldsTheOperationUntilTheConnectionEnds) {
  FakeLdapServer server([](const FakeRequest& req, FakeLdapSession& s) {
    if (req.op == op::kBindRequest) return s.answer(req);
    // Silence, then a reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The bind is answered normally, so the pause falls on the search and the reset is what
    // finally ends it.
    s.reset();
  });
  LogCapture log;
  on_handle(server, [&](Handle h) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await h.simple_bind("", "")).ok());
    auto start = std::chrono::steady_clock::now();
    expect_error(co_await h.search("", Scope::Base, "(objectClass=*)", kNoAttrs), "premature end of search stream");
    // The server pauses for 300 ms; the bound is a little lower to allow for timer differences. An
    // earlier return would mean that the client gave up on a silent server by itself.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  });
  EXPECT_EQ(warnings(log.take()).size(), 1u);
}

// The same client over a Unix socket pair: the stream transport serves any Asio stream.
TEST(LdapClient, WorksOverAUnixSocketPairAndClosesItWhenDropped) {
  std::vector<std::uint8_t> seen_ops;
  bool server_saw_end = false;
  bool ended = test::run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket client(ex), server(ex);
    asio::local::connect_pair(client, server);

    // The server side: answer each request with success until the client closes.
    asio::co_spawn(
        ex,
        [&, server = std::move(server)]() mutable -> asio::awaitable<void> {
          // Holds bytes that do not yet form a complete request, because a stream read may end in
          // the middle of one or bring several.
          std::string buf;
          char chunk[4096];
          for (;;) {
            auto [ec, n] = co_await server.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            if (ec) {
              // End of file is the expected way out and shows that the client closed its end; any
              // other error leaves the flag false and fails the test.
              server_saw_end = ec == asio::error::eof;
              co_return;
            }
            buf.append(chunk, n);
            for (;;) {
              // The size is empty while the header is incomplete, and larger than the buffer while
              // the contents are. In both cases the inner loop stops and more is read.
              auto size = ber::element_size(buf, kMaxMessageSize);
              if (!size.ok() || !size->has_value() || **size > buf.size()) break;
              // Decoded before the bytes are erased, because the view passed in points into `buf`.
              auto req = test::decode_fake_request(std::string_view(buf).substr(0, **size));
              buf.erase(0, **size);
              if (!req.ok()) co_return;
              seen_ops.push_back(req->op);
              // The test sends a bind and a search, so everything that is not a bind is answered
              // as a finished search.
              std::uint8_t tag = req->op == op::kBindRequest ? op::kBindResponse : op::kSearchResultDone;
              // Builds a success answer by hand: the message id, then a response with code 0, an
              // empty matched DN and an empty text. The id must be the request's own, or the
              // client would treat it as an unknown one.
              ber::Writer w;
              w.begin(ber::kSequence);
              w.integer(req->id);
              w.begin(tag);
              w.enumerated(0);
              w.octets("");
              w.octets("");
              w.end();
              w.end();
              // Kept in a local variable because async_write does not copy the data, which must
              // stay in place until the write completes.
              std::string answer = w.take();
              auto [wec, wn] = co_await asio::async_write(server, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
              if (wec) co_return;
            }
          }
        },
        asio::detached);

    // The sole handle lives in this coroutine, so the coroutine's end drops the connection. The
    // server side then reads the end of file that `server_saw_end` records.
    Handle h = start_connection(make_stream_transport(std::move(client)), test::fresh_budget());
    EXPECT_TRUE((co_await h.simple_bind("", "")).ok());
    EXPECT_TRUE((co_await h.search("", Scope::Base, "(objectClass=*)", kNoAttrs)).ok());
  });
  EXPECT_TRUE(ended);
  EXPECT_TRUE(server_saw_end);
  EXPECT_EQ(seen_ops, (std::vector<std::uint8_t>{op::kBindRequest, op::kSearchRequest}));
}

TEST(LdapClient, StreamTransportAlsoWrapsATlsStream) {
  // Only the shape is checked here: the TLS connectors hand such a stream over once its
  // handshake is done. Closing it closes the socket beneath without a TLS goodbye.
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  auto t = make_stream_transport(asio::ssl::stream<asio::ip::tcp::socket>(ioc, ctx));
  // The transport must report the executor of the socket under the TLS layer, so that the
  // connection's work runs on the same context as its stream.
  EXPECT_TRUE(t->executor() == asio::any_io_executor(ioc.get_executor()));
  // No handshake has taken place and the context is not run, so close() must work at once, without
  // waiting for anything.
  t->close();
}

// A short check against the real test domain controller, when one is running.
TEST(LdapClient, SmokeTestAgainstTheTestDomainController) {
  const char* url = std::getenv("TESTDC_LDAP_URL");
  if (!url) GTEST_SKIP() << "TESTDC_LDAP_URL is not set";
  std::string u = url;
  const std::string prefix = "ldap://";
  ASSERT_EQ(u.rfind(prefix, 0), 0u) << u;
  std::string hostport = u.substr(prefix.size());
  if (auto slash = hostport.find('/'); slash != std::string::npos) hostport.resize(slash);
  std::string host = hostport;
  unsigned short port = 389;
  if (auto colon = hostport.rfind(':'); colon != std::string::npos) {
    host = hostport.substr(0, colon);
    port = static_cast<unsigned short>(std::stoi(hostport.substr(colon + 1)));
  }
  // Each variable replaces its own default, so a test server that differs in one respect needs
  // just that one set.
  const char* env_dn = std::getenv("TESTDC_BIND_DN");
  const char* env_pw = std::getenv("TESTDC_BIND_PASSWORD");
  const char* env_base = std::getenv("TESTDC_BASE_DN");
  std::string bind_dn = env_dn ? env_dn : "CN=Administrator,CN=Users,DC=dorvane,DC=test";
  std::string password = env_pw ? env_pw : "Dorvane-Test-Admin-1";
  std::string base_dn = env_base ? env_base : "DC=dorvane,DC=test";

  auto connect = [&]() -> asio::awaitable<Result<Handle>> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    asio::ip::tcp::endpoint ep(asio::ip::make_address(host), port);
    // as_tuple hands the error back as a value, so a failed connect becomes an error result
    // instead of an exception thrown through the coroutine.
    auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return client_error(ec.message());
    co_return start_connection(make_stream_transport(std::move(socket)), test::fresh_budget());
  };
  bool ended = test::run_io([&]() -> asio::awaitable<void> {
    {
      auto h = co_await connect();
      if (!h) {
        ADD_FAILURE() << h.error();
        co_return;
      }
      auto bind = co_await h->simple_bind(bind_dn, password);
      EXPECT_TRUE(bind.ok()) << (bind.ok() ? "" : bind.error());
      // An empty base with Base scope reads the server's root entry, which names the domain it
      // serves; comparing it with `base_dn` shows early that the settings fit this server.
      std::vector<std::string> dse_attrs{"defaultNamingContext"};
      auto dse = co_await h->search("", Scope::Base, "(objectClass=*)", dse_attrs);
      EXPECT_TRUE(dse.ok()) << (dse.ok() ? "" : dse.error());
      if (dse.ok() && !dse->entries.empty() && dse->entries[0].text("defaultNamingContext")) {
        EXPECT_EQ(dse->entries[0].text("defaultNamingContext")->at(0), base_dn);
      } else {
        ADD_FAILURE() << "no defaultNamingContext";
      }
      // A subtree search of the domain brings continuation references, kept apart; the
      // extensible match of the domain-controller lookups is understood by the server.
      std::vector<std::string> dc_attrs{"dNSHostName", "objectGUID"};
      auto dcs = co_await h->search(base_dn, Scope::Subtree,
                                    "(&(objectClass=computer)(userAccountControl:1.2.840.113556.1.4.803:=8192))",
                                    dc_attrs);
      EXPECT_TRUE(dcs.ok()) << (dcs.ok() ? "" : dcs.error());
      if (dcs.ok()) {
        EXPECT_GE(dcs->entries.size(), 1u);
        EXPECT_FALSE(dcs->references.empty());
        // objectGUID is binary, so it is looked up with bytes(); text() gives null for values that
        // are not valid text.
        for (const auto& e : dcs->entries) EXPECT_NE(e.bytes("objectGUID"), nullptr) << e.dn;
      }
      // A base that does not exist must come back as the server's own code 32 (noSuchObject), not
      // as an empty success.
      auto missing = co_await h->search("CN=No Such Entry," + base_dn, Scope::Base, "(objectClass=*)", kNoAttrs);
      EXPECT_FALSE(missing.ok());
      if (!missing.ok()) {
        EXPECT_EQ(missing.error_code(), 32);
      }
    }
    {
      auto h = co_await connect();
      if (!h) co_return;
      // The wrong password is tried on a new connection, after the first handle has gone out of
      // scope, so the earlier successful bind cannot influence it.
      auto bind = co_await h->simple_bind(bind_dn, "not the password");
      EXPECT_FALSE(bind.ok());
      if (!bind.ok()) {
        // Just the beginning is compared, because the text after it is the server's own diagnostic
        // and may vary.
        EXPECT_EQ(bind.error().rfind("LDAP operation result: rc=49 (invalidCredentials), dn: \"\", text: \"", 0),
                  0u)
            << bind.error();
      }
    }
  });
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace dorvane::ldap
