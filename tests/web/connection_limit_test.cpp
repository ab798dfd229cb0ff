// The connection cap on its own: past it, the connection closed to make room is, in this order
// of kinds, one that has held its place longest without a whole request, then one its client
// does not use (an idle keep-alive connection, an answer not taken), then a young one not yet
// whole, then a request the server has whole (the one waiting longest), and last an answer its
// client takes at its pace (a signed-in one after the others); within a kind only, the address
// with the most connections goes first.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.hpp"
#include "web/connection_limit.hpp"

using dorvane::web::ConnectionLimit;
using dorvane::web::ConnectionTicket;
using dorvane::web::kRecentProgress;
using dorvane::web::kYoungConnection;
using namespace std::chrono_literals;

namespace {

// A cap whose connections note their steps in `shares` shares of its table, in turn. With more
// than one the clock moves on a nanosecond at each look, as a real one does between steps taken
// on different threads, so that the steps keep the order they were taken in.
class Cap {
 public:
  explicit Cap(std::size_t n, std::size_t shares = 1)
      : limit_(std::make_shared<ConnectionLimit>(
            n, [this, shares] { return shares > 1 ? now_ += std::chrono::nanoseconds(1) : now_; }, shares)) {}

  // Admits a connection by that name from that address; false when it was refused.
  bool admit(const std::string& name, const std::string& address = "127.0.0.1", bool by_address = true) {
    auto t = limit_->admit(io_.get_executor(), address, [this, name] { closed_.push_back(name); },
                           [this, name] {
                             ++looks_;
                             auto it = acked_.find(name);
                             return it == acked_.end() ? -1LL : it->second;
                           },
                           [this, name] { return arrived_.count(name) > 0; }, by_address, admitted_++);
    if (!t) return false;
    tickets_[name] = std::move(t);
    return true;
  }
  ConnectionTicket& operator[](const std::string& name) { return *tickets_.at(name); }
  ConnectionLimit& limit() { return *limit_; }
  void leave(const std::string& name) { tickets_.erase(name); }
  void wait(ConnectionLimit::Clock::duration d) { now_ += d; }
  // What that connection's client has acknowledged so far.
  void acked(const std::string& name, long long bytes) { acked_[name] = bytes; }
  // Bytes of that connection wait in its socket, not yet read.
  void bytes_arrive(const std::string& name) { arrived_.insert(name); }
  // How often a client's acknowledged bytes were looked at.
  int looks() const { return looks_; }

  // The connections closed to make room so far, in order.
  std::vector<std::string> closed() {
    io_.restart();
    io_.run();
    return closed_;
  }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<ConnectionLimit> limit_;
  std::map<std::string, std::unique_ptr<ConnectionTicket>> tickets_;
  std::vector<std::string> closed_;
  std::map<std::string, long long> acked_;
  std::set<std::string> arrived_;
  int looks_ = 0;
  std::size_t admitted_ = 0;
  ConnectionLimit::Clock::time_point now_{};
};

using Names = std::vector<std::string>;

TEST(ConnectionLimit, AConnectionThatLeavesFreesItsPlace) {
  Cap cap(2);
  ASSERT_TRUE(cap.admit("a"));
  ASSERT_TRUE(cap.admit("b"));
  cap["a"].set_busy();
  cap["b"].set_busy();
  cap.leave("a");
  ASSERT_TRUE(cap.admit("c"));
  EXPECT_EQ(cap.closed(), Names{});
}

TEST(ConnectionLimit, EveryNewConnectionGetsIn) {
  // Whatever the others do, one of them makes room: accepting never fails.
  Cap cap(2);
  ASSERT_TRUE(cap.admit("a", "127.0.2.1"));
  ASSERT_TRUE(cap.admit("b", "127.0.2.2"));
  cap["a"].set_busy();
  cap["b"].set_busy();
  cap.wait(1s);
  cap["b"].answering(true);
  ASSERT_TRUE(cap.admit("c", "127.0.2.3"));
  EXPECT_EQ(cap.closed(), Names{"a"});
}

// A cap of 3 held by two requests of a crowd (127.0.2.1), whole, and another client's fresh
// connection (127.0.2.2, "login").
void crowd_beside_a_fresh_client(Cap& cap) {
  ASSERT_TRUE(cap.admit("page1", "127.0.2.1"));
  ASSERT_TRUE(cap.admit("page2", "127.0.2.1"));
  cap["page1"].set_busy();
  cap["page2"].set_busy();
  ASSERT_TRUE(cap.admit("login", "127.0.2.2"));
}

TEST(ConnectionLimit, ACrowdsNewConnectionClosesNoFreshOneOfAnotherClient) {
  // The cap is held by a crowd's requests and one other client's fresh connection: the crowd's
  // next connection is the young one of the address holding the most, so it is the one closed.
  Cap cap(3);
  ASSERT_NO_FATAL_FAILURE(crowd_beside_a_fresh_client(cap));
  EXPECT_FALSE(cap.admit("page3", "127.0.2.1"));
  EXPECT_EQ(cap.closed(), Names{});
  // A newcomer from an address holding no more than the fresh one's gets in, as before.
  cap.leave("page2");
  ASSERT_TRUE(cap.admit("page4", "127.0.2.1"));
  cap["page4"].set_busy();
  EXPECT_TRUE(cap.admit("other", "127.0.2.3"));
  EXPECT_EQ(cap.closed(), Names{"login"});
}

// A connection refused at the cap, and one closed to make room, are logged on the web target:
// the first of an address at once, the next ones of that address within the interval only
// counted.
TEST(ConnectionLimit, RefusalsAndClosesAtTheCapAreLoggedOncePerAddressPerInterval) {
  dorvane::log::install(std::nullopt, false);
  testing::internal::CaptureStdout();
  Cap cap(3);
  ASSERT_NO_FATAL_FAILURE(crowd_beside_a_fresh_client(cap));
  EXPECT_FALSE(cap.admit("page3", "127.0.2.1"));
  EXPECT_FALSE(cap.admit("page4", "127.0.2.1"));
  cap.wait(1s);  // the fresh connection is not young any more: the next one closes it
  ASSERT_TRUE(cap.admit("page5", "127.0.2.1"));
  EXPECT_EQ(cap.closed(), Names{"login"});
  const std::string log = testing::internal::GetCapturedStdout();
  auto lines_with = [&log](const std::string& text) {
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(lines_with("Dorvane::web: Connection refused from 127.0.2.1: all 3 connections are in use\n"), 1) << log;
  EXPECT_EQ(lines_with("Dorvane::web: Connection from 127.0.2.2 closed to make room: all 3 connections are in use\n"), 1)
      << log;
  EXPECT_EQ(lines_with("Connection"), 2) << log;
}

// Which connection makes room, case by case. Each case runs its steps, then admits connections
// past the cap (each made busy at once) and names the ones closed for them, in order.
TEST(ConnectionLimit, WhoMakesRoomFirst) {
  enum Action { Admit, Progress, Receiving, Busy, Answer, SignedInAnswer, Answered, Acked, Arrive };
  struct Step {
    Action action;
    std::string name;
    std::string address = "";      // for Admit
    std::chrono::milliseconds wait{0};  // before the step
    long long acked = 0;           // for Acked
  };
  struct Case {
    std::string what;
    std::vector<Step> steps;
    std::vector<std::string> closed;
  };
  const std::string one = "127.0.2.1", two = "127.0.2.2", three = "127.0.2.3", browser = "127.0.2.9";
  const std::chrono::milliseconds young = kYoungConnection / 2, grown = kYoungConnection + 1s;
  const std::chrono::milliseconds unused = kRecentProgress + 1s;
  // A connection whose request came whole and is being answered, whose first write waited.
  auto answering = [](const std::string& name, const std::string& address, Action kind,
                      std::chrono::milliseconds wait = 0ms) {
    return std::vector<Step>{{Admit, name, address, wait}, {Progress, name}, {Busy, name}, {kind, name}, {Progress, name}};
  };
  auto join = [](std::vector<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"a head arriving since long goes before a fresh connection that has sent nothing",
       {{Admit, "trickler", one}, {Progress, "trickler"}, {Admit, "fresh", two, grown}, {Progress, "trickler", "", young}},
       {"trickler", "fresh"}},
      {"among heads arriving, the one accepted first goes, however recently it sent a byte",
       {{Admit, "first", one}, {Admit, "second", two, 2s}, {Progress, "first", "", 2s}, {Progress, "second"}},
       {"first", "second"}},
      {"a sign-in waiting for its check goes only once no head is left, even a fresh one",
       {{Admit, "signin", one}, {Progress, "signin"}, {Busy, "signin"}, {Admit, "fresh", two, 10s}},
       {"fresh", "signin"}},
      {"its own second connection does not close a browser's first, while a trickler is there",
       {{Admit, "trickler", one},
        {Progress, "trickler"},
        {Admit, "first", browser, grown},
        {Progress, "first"},
        {Busy, "first"},
        {Admit, "second", browser}},
       {"trickler", "second"}},
      {"the same with the browser's first connection idle after its answer",
       {{Admit, "trickler", one},
        {Progress, "trickler"},
        {Admit, "first", browser, grown},
        {Progress, "first"},
        {Busy, "first"},
        {Answer, "first"},
        {Answered, "first"},
        {Admit, "second", browser}},
       {"trickler", "first"}},
      {"an idle keep-alive connection goes before a young one not yet read (a proxy's request in flight)",
       {{Admit, "idle", one}, {Progress, "idle"}, {Busy, "idle"}, {Answer, "idle"}, {Answered, "idle"},
        {Admit, "young", two, 10s}},
       {"idle", "young"}},
      {"an idle keep-alive connection goes before a request in flight",
       {{Admit, "inflight", one}, {Progress, "inflight"}, {Busy, "inflight"},
        {Admit, "idle", one, 1s}, {Busy, "idle"}, {Answer, "idle"}, {Answered, "idle"}},
       {"idle", "inflight"}},
      {"among whole requests the one waiting longest goes",
       {{Admit, "older", one}, {Busy, "older"}, {Admit, "newer", one, 1s}, {Busy, "newer"}},
       {"older", "newer"}},
      {"an answer taken at the client's pace goes after an idle keep-alive and a whole request",
       join({answering("reader", one, Answer),
             {{Admit, "idle", two}, {Busy, "idle"}, {Answer, "idle"}, {Answered, "idle"}},
             {{Admit, "whole", three}, {Busy, "whole"}}}),
       {"idle", "whole", "reader"}},
      {"an answer not taken for a while counts as unused, from its last progress",
       join({answering("stalled", one, Answer), {{Admit, "whole", two, unused}, {Busy, "whole"}}}),
       {"stalled", "whole"}},
      {"an answer to a signed-in request goes after the others",
       join({answering("signed", one, SignedInAnswer), answering("public", two, Answer, 1s)}),
       {"public", "signed"}},
      {"within a kind the address with the most connections goes first",
       {{Admit, "lone", two},
        {Admit, "crowd1", one, 1s},
        {Admit, "crowd2", one},
        {Admit, "crowd3", one, 1s},
        {Progress, "lone", "", grown}},
       // Once the crowd is down to one, the lone one accepted first goes before its last.
       {"crowd1", "crowd2", "lone", "crowd3"}},
      {"but an address's count never orders across kinds",
       {{Admit, "trickler", one},
        {Admit, "b1", browser, grown},
        {Busy, "b1"},
        {Admit, "b2", browser},
        {Busy, "b2"},
        {Admit, "b3", browser}},
       {"trickler", "b3", "b1", "b2"}},
      // ("sent" itself is not closed for a newcomer while unread: see below.)
      {"a young connection whose request waits unread counts as whole: a crowded address's whole request goes first",
       {{Admit, "crowd1", one}, {Busy, "crowd1"}, {Admit, "crowd2", one}, {Busy, "crowd2"},
        {Admit, "sent", two, 1s}, {Arrive, "sent"}, {Admit, "silent", three}},
       {"silent", "crowd1", "crowd2"}},
      {"a young connection grows old after a second and then goes by its accept",
       {{Admit, "early", one}, {Admit, "late", two, 2s}, {Admit, "idle", three}, {Busy, "idle"}, {Answer, "idle"},
        {Answered, "idle"}, {Progress, "late", "", grown}},
       {"early", "late", "idle"}},
      {"a body still arriving counts as a request not yet whole, from when its turn began",
       {{Admit, "body", one}, {Progress, "body"}, {Busy, "body"}, {Admit, "head", two, 1s}, {Receiving, "body", "", 1s}},
       {"body", "head"}},
      {"a keep-alive connection's next request counts from the end of its last answer",
       {{Admit, "head", one},
        {Admit, "again", two, 1s},
        {Busy, "again"},
        {Answer, "again"},
        {Answered, "again", "", 1s},
        {Progress, "again", "", 2s}},
       {"head", "again"}},
  };
  for (std::size_t shares : {1, 4})
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ", " + std::to_string(shares) + " shares");
    Cap cap(100, shares);
    std::size_t admitted = 0;
    for (const auto& s : c.steps) {
      cap.wait(s.wait);
      switch (s.action) {
        case Admit:
          ASSERT_TRUE(cap.admit(s.name, s.address));
          ++admitted;
          break;
        case Progress:
          cap[s.name].progress();
          break;
        case Receiving:
          cap[s.name].receiving();
          break;
        case Busy:
          cap[s.name].set_busy();
          break;
        case Answer:
        case SignedInAnswer:
          cap[s.name].answering(s.action == SignedInAnswer);
          break;
        case Answered:
          cap[s.name].answered();
          break;
        case Acked:
          cap.acked(s.name, s.acked);
          break;
        case Arrive:
          cap.bytes_arrive(s.name);
          break;
      }
    }
    // The rest of the cap is filled with answers to signed-in requests that keep moving, each
    // from an address of its own: they go after everything the case holds.
    cap.wait(1ms);
    for (std::size_t i = admitted; i < 100; ++i) {
      std::string name = "filler" + std::to_string(i);
      ASSERT_TRUE(cap.admit(name, "127.0.9." + std::to_string(i)));
      cap[name].set_busy();
      cap[name].answering(true);
    }
    // Each newcomer is answering a signed-in request at once: it joins the fillers.
    for (std::size_t i = 0; i < c.closed.size(); ++i) {
      const std::string name = "new" + std::to_string(i);
      ASSERT_TRUE(cap.admit(name, "127.0.3." + std::to_string(i)));
      cap[name].set_busy();
      cap[name].answering(true);
    }
    EXPECT_EQ(cap.closed(), c.closed);
  }
}

// Where the connection to close would be one whose request has come but is not read yet, the
// newcomer (as new to the server as it) is refused instead: a crowd that reconnects as soon as
// it is closed cannot keep closing requests before the server has read any. Once read, the
// request goes in its turn again.
TEST(ConnectionLimit, ANewcomerIsRefusedRatherThanCloseARequestNotYetRead) {
  Cap cap(2);
  ASSERT_TRUE(cap.admit("unread", "127.0.2.1"));
  cap.bytes_arrive("unread");
  cap.wait(1ms);
  ASSERT_TRUE(cap.admit("read", "127.0.2.2"));
  cap["read"].set_busy();
  cap.wait(1ms);
  EXPECT_FALSE(cap.admit("newcomer", "127.0.2.3"));
  EXPECT_EQ(cap.closed(), Names{});
  // The server reads it: the request waiting longest ("read") goes for the next newcomer.
  cap["unread"].set_busy();
  cap.wait(1ms);
  EXPECT_TRUE(cap.admit("later", "127.0.2.4"));
  EXPECT_EQ(cap.closed(), Names{"read"});
}

// A slow reader whose client acknowledged more bytes between two looks of the cap keeps moving,
// though no write of it waited; one whose client acknowledged nothing more has not moved, and
// goes before a request the server has whole. The count, not the send queue: the server refills
// the queue as its client drains it (a write done between the looks), so a reader taking its
// page at its pace can show a queue as full at both looks.
TEST(ConnectionLimit, AnAnswerMovesWhenItsClientAcknowledgesMore) {
  for (long long later : {1'000'000LL, 2'000'000LL}) {
    const bool taken = later > 1'000'000LL;
    SCOPED_TRACE(taken);
    Cap cap(4);
    ASSERT_TRUE(cap.admit("reader", "127.0.2.1"));
    cap["reader"].set_busy();
    cap["reader"].answering(true);
    cap["reader"].progress();  // its first write waited; no other will for a long time
    cap.acked("reader", 1'000'000);
    ASSERT_TRUE(cap.admit("whole", "127.0.2.2"));
    cap["whole"].set_busy();
    ASSERT_TRUE(cap.admit("idle", "127.0.2.3"));
    cap["idle"].set_busy();
    cap["idle"].answering(false);
    cap["idle"].answered();
    ASSERT_TRUE(cap.admit("f1", "127.0.9.1"));
    cap["f1"].set_busy();
    // The first look: the idle one makes room, the reader is given its first look's benefit.
    cap.wait(kRecentProgress + 1s);
    ASSERT_TRUE(cap.admit("n1", "127.0.3.1"));
    cap["n1"].set_busy();
    cap["n1"].answering(true);
    EXPECT_EQ(cap.closed(), Names{"idle"});
    // The second look, past the recent time again, tells.
    cap.wait(kRecentProgress + 1s);
    cap.acked("reader", later);
    cap["n1"].progress();
    ASSERT_TRUE(cap.admit("n2", "127.0.3.2"));
    EXPECT_EQ(cap.closed(), (Names{"idle", taken ? "whole" : "reader"}));
  }
}

// A client's acknowledged bytes are looked at only when the cap must choose, and only for the connections it
// would otherwise close or turn unused: writes and admissions below the cap never look.
TEST(ConnectionLimit, TheSendQueueIsLookedAtOnlyWhenTheCapChooses) {
  Cap cap(3);
  ASSERT_TRUE(cap.admit("reader"));
  cap["reader"].set_busy();
  cap["reader"].answering(true);
  for (int i = 0; i < 100; ++i) cap["reader"].progress();
  ASSERT_TRUE(cap.admit("b", "127.0.2.2"));
  EXPECT_EQ(cap.looks(), 0);
  cap.acked("reader", 1000);
  cap.wait(kRecentProgress + 1s);
  ASSERT_TRUE(cap.admit("c", "127.0.2.3"));  // below the cap still
  EXPECT_EQ(cap.looks(), 0);
  ASSERT_TRUE(cap.admit("d", "127.0.2.4"));  // b (an old head) makes room; the reader is looked at
  EXPECT_EQ(cap.closed(), Names{"b"});
  EXPECT_EQ(cap.looks(), 1);
}

TEST(ConnectionLimit, ACrowdOfTricklersMakesRoomAmongItself) {
  // A crowd that connects 25 times a second, each from an address of its own, and sends a byte
  // of its head now and then: each newcomer takes the place of the oldest of the crowd, never
  // that of a sign-in waiting for its check, a page waiting for its place, a slow reader, an
  // idle keep-alive connection or a client that has only just connected.
  constexpr std::size_t kCap = 50;
  constexpr int kCrowd = 2000;
  Cap cap(kCap);
  // The crowd holds the cap, and has for a while, when the others come.
  auto crowd = [&](int i) {
    cap.wait(40ms);
    const std::string name = "crowd" + std::to_string(i);
    ASSERT_TRUE(cap.admit(name, "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
    cap[name].progress();
  };
  for (int i = 0; i < static_cast<int>(kCap); ++i) crowd(i);
  cap.wait(2s);
  ASSERT_TRUE(cap.admit("signin", "127.0.3.1"));
  cap["signin"].set_busy();
  ASSERT_TRUE(cap.admit("page", "127.0.3.2"));
  cap["page"].set_busy();
  ASSERT_TRUE(cap.admit("reader", "127.0.3.3"));
  cap["reader"].set_busy();
  cap["reader"].answering(true);
  ASSERT_TRUE(cap.admit("idle", "127.0.3.4"));
  cap["idle"].set_busy();
  cap["idle"].answering(false);
  cap["idle"].answered();
  for (int i = kCap; i < kCrowd; ++i) {
    if (i % 25 == 0) cap["reader"].progress();
    crowd(i);
    // A newcomer whose request is read a moment after it connects.
    if (i == kCrowd / 2) ASSERT_TRUE(cap.admit("newcomer", "127.0.3.5"));
    if (i == kCrowd / 2 + 5) cap["newcomer"].set_busy();
  }
  auto closed = cap.closed();
  EXPECT_EQ(closed.size(), kCrowd + 5 - kCap);
  for (const auto& name : closed) EXPECT_EQ(name.rfind("crowd", 0), 0u) << name;
}

// A stop closes the connections that wait for their client without a request begun (an idle
// keep-alive one, a new one that has sent nothing), counts the requests under way (one whose
// bytes wait unread among them), admits nobody, and closes each of the others once its answer
// has gone out.
TEST(ConnectionLimit, AStopClosesTheWaitingAndLetsTheRequestsUnderWayFinish) {
  for (std::size_t shares : {1, 3}) {
  SCOPED_TRACE(std::to_string(shares) + " shares");
  Cap cap(8, shares);
  for (const char* name : {"idle", "fresh", "arriving", "unread", "busy", "answering"}) ASSERT_TRUE(cap.admit(name));
  cap["idle"].set_busy();
  cap["idle"].answering(false);
  cap["idle"].answered();
  cap["arriving"].progress();  // a piece of its head
  cap.bytes_arrive("unread");
  cap["busy"].set_busy();
  cap["answering"].set_busy();
  cap["answering"].answering(true);
  EXPECT_FALSE(cap["busy"].stopping());

  EXPECT_EQ(cap.limit().stop(), 4u);
  const auto closed = cap.closed();
  EXPECT_EQ(std::set<std::string>(closed.begin(), closed.end()), (std::set<std::string>{"idle", "fresh"}));
  cap.leave("idle");
  cap.leave("fresh");
  EXPECT_FALSE(cap.admit("late"));
  EXPECT_TRUE(cap["busy"].stopping());
  EXPECT_EQ(cap.limit().under_way(), 4u);

  cap["busy"].answering(false);
  cap["busy"].answered();
  EXPECT_EQ(cap.closed().back(), "busy");
  cap.leave("busy");
  EXPECT_EQ(cap.limit().under_way(), 3u);
  }
}

// Connections taking their steps on threads of their own, each thread in a share of its own,
// while newcomers past the cap close one of them at each accept: every connection is closed
// once, for room or by the stop once all are idle, and none twice.
TEST(ConnectionLimit, StepsOnManyThreadsBesideAcceptsAtTheCap) {
  constexpr std::size_t kThreads = 4, kEach = 8, kRounds = 2000, kNewcomers = 300;
  auto limit = std::make_shared<ConnectionLimit>(kThreads * kEach, &ConnectionLimit::Clock::now, kThreads);
  boost::asio::io_context io;
  std::vector<std::atomic<int>> closes(kThreads * kEach + kNewcomers);
  auto admit = [&](std::size_t i, std::size_t share) {
    auto t = limit->admit(io.get_executor(), "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                          [&closes, i] { ++closes[i]; }, {}, {}, true, share);
    EXPECT_TRUE(t);
    return t;
  };
  std::vector<std::vector<std::unique_ptr<ConnectionTicket>>> tickets(kThreads);
  for (std::size_t th = 0; th < kThreads; ++th)
    for (std::size_t j = 0; j < kEach; ++j) tickets[th].push_back(admit(th * kEach + j, th));
  std::vector<std::thread> threads;
  for (std::size_t th = 0; th < kThreads; ++th)
    threads.emplace_back([&tickets, th] {
      for (std::size_t round = 0; round < kRounds; ++round)
        for (auto& t : tickets[th]) {
          if (!t) continue;
          t->progress();
          t->set_busy();
          if (round % 3 == 0) t->receiving();
          t->answering(round % 2 == 0);
          t->progress();
          t->answered();
        }
    });
  std::vector<std::unique_ptr<ConnectionTicket>> newcomers;
  for (std::size_t i = 0; i < kNewcomers; ++i) {
    newcomers.push_back(admit(kThreads * kEach + i, i));
    newcomers.back()->set_busy();
    newcomers.back()->answering(true);
    newcomers.back()->answered();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(limit->stop(), 0u);
  io.run();
  for (std::size_t i = 0; i < closes.size(); ++i) EXPECT_EQ(closes[i].load(), 1) << i;
}

// A trusted proxy's connections are not weighed by how many its address holds: each counts as
// an address of its own, when the cap chooses among a kind and as a newcomer.
TEST(ConnectionLimit, ATrustedProxysConnectionsAreNeverWeighedByTheirAddress) {
  struct Case {
    std::string what;
    bool proxy_by_address;  // the proxy's connections weighed by their address, as any other's
    Names expected_closed;
    bool newcomer_in;
  };
  const std::vector<Case> cases = {
      {"weighed: the proxy's two old heads hold the most, one goes", true, {"proxy1"}, true},
      {"unweighed: the oldest head goes, whoever's it is", false, {"other"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cap cap(3);
    ASSERT_TRUE(cap.admit("other", "127.0.2.1"));
    ASSERT_TRUE(cap.admit("proxy1", "127.0.0.1", c.proxy_by_address));
    ASSERT_TRUE(cap.admit("proxy2", "127.0.0.1", c.proxy_by_address));
    cap.wait(kYoungConnection + 1s);
    EXPECT_EQ(cap.admit("new", "127.0.2.9"), c.newcomer_in);
    EXPECT_EQ(cap.closed(), c.expected_closed);
  }
  // As a newcomer: a third connection of the proxy is one young client among the others.
  Cap cap(2);
  ASSERT_TRUE(cap.admit("young", "127.0.2.1"));
  ASSERT_TRUE(cap.admit("proxy1", "127.0.0.1", false));
  EXPECT_TRUE(cap.admit("proxy2", "127.0.0.1", false));
  EXPECT_EQ(cap.closed(), (Names{"young"}));
  Cap weighed(2);
  ASSERT_TRUE(weighed.admit("young", "127.0.2.1"));
  ASSERT_TRUE(weighed.admit("proxy1", "127.0.0.1"));
  EXPECT_FALSE(weighed.admit("proxy2", "127.0.0.1"));  // the newcomer rule, for any other address
}

// A crowd from thousands of addresses at the cap, minute after minute, each newcomer closing an
// older one: the first addresses get their lines, the rest are summed into one line per
// interval, so the log grows by a few lines a minute, not by a line per address.
TEST(ConnectionLimit, ACrowdOfManyAddressesAtTheCapLogsAFewLinesAMinute) {
  dorvane::log::install(std::nullopt, false);
  testing::internal::CaptureStdout();
  Cap cap(2);
  constexpr int kMinutes = 3;
  constexpr int kAddresses = 2000;
  int n = 0;
  for (int minute = 0; minute < kMinutes; ++minute) {
    for (int i = 0; i < kAddresses; ++i, ++n) {
      EXPECT_TRUE(cap.admit("crowd" + std::to_string(n), "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
      cap.wait(30ms);
    }
  }
  EXPECT_GT(cap.closed().size(), static_cast<std::size_t>(kMinutes * kAddresses) - 10);
  const std::string log = testing::internal::GetCapturedStdout();
  int lines = 0;
  for (auto at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1)) ++lines;
  // Per minute: a line for each of the addresses counted one by one, and one for the rest.
  EXPECT_LE(lines, kMinutes * static_cast<int>(dorvane::web::kCapReportedAddresses + 1) + 2) << log;
  EXPECT_NE(log.find("closed to make room"), std::string::npos) << log;
  EXPECT_NE(log.find("addresses past the 8 counted one by one"), std::string::npos) << log;
}

}  // namespace
