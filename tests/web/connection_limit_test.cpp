// The connection cap on its own: past it, a connection that has sent nothing is closed to make
// room first, then one without progress for a while, and one with recent progress only when no
// other can be; within each, the address with the most connections goes first, then the longest
// without progress. A busy one never is; with all busy, the new one is refused.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "web/connection_limit.hpp"

using dorvane::web::ConnectionLimit;
using dorvane::web::ConnectionTicket;
using dorvane::web::kRecentProgress;
using namespace std::chrono_literals;

namespace {

class Cap {
 public:
  explicit Cap(std::size_t n) : limit_(std::make_shared<ConnectionLimit>(n, [this] { return now_; })) {}

  // Admits a connection by that name from that address; false when it was refused.
  bool admit(const std::string& name, const std::string& address = "127.0.0.1", bool sent = false) {
    auto t = limit_->admit(
        io_.get_executor(), address, sent, [this, name] { closed_.push_back(name); },
        [this, name] { return arrived_.count(name) > 0; },
        [this, name] {
          ++looks_;
          auto it = unsent_.find(name);
          return it == unsent_.end() ? -1L : it->second;
        });
    if (!t) return false;
    tickets_[name] = std::move(t);
    return true;
  }
  ConnectionTicket& operator[](const std::string& name) { return *tickets_.at(name); }
  void leave(const std::string& name) { tickets_.erase(name); }
  void wait(ConnectionLimit::Clock::duration d) { now_ += d; }
  // Bytes of that connection wait in its socket, not yet read.
  void bytes_arrive(const std::string& name) { arrived_.insert(name); }
  // What the kernel holds unsent of that connection's answer.
  void unsent(const std::string& name, long bytes) { unsent_[name] = bytes; }
  // How often a send queue was looked at.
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
  std::set<std::string> arrived_;
  std::map<std::string, long> unsent_;
  int looks_ = 0;
  ConnectionLimit::Clock::time_point now_{};
};

using Names = std::vector<std::string>;

TEST(ConnectionLimit, ThePlaceMadeIsTheLongestWaitingWithoutProgress) {
  Cap cap(3);
  ASSERT_TRUE(cap.admit("a"));
  ASSERT_TRUE(cap.admit("b"));
  ASSERT_TRUE(cap.admit("c"));
  // b's head came in: it has sent something, and just now.
  cap["b"].progress();
  ASSERT_TRUE(cap.admit("d"));
  EXPECT_EQ(cap.closed(), Names{"a"});
  ASSERT_TRUE(cap.admit("e"));
  EXPECT_EQ(cap.closed(), (Names{"a", "c"}));
}

// A client that sent its request right after connecting, before the server came round to read
// it, has sent something: a newer silent one goes first, and the request is not lost.
TEST(ConnectionLimit, BytesWaitingUnreadCountAsSent) {
  Cap cap(2);
  ASSERT_TRUE(cap.admit("early"));
  cap.wait(1s);
  ASSERT_TRUE(cap.admit("silent"));
  cap.bytes_arrive("early");
  ASSERT_TRUE(cap.admit("new"));
  EXPECT_EQ(cap.closed(), Names{"silent"});
  // It has moved up among those with recent progress: the new silent one goes before it.
  ASSERT_TRUE(cap.admit("newer"));
  EXPECT_EQ(cap.closed(), (Names{"silent", "new"}));
}

TEST(ConnectionLimit, ABusyConnectionIsNeverTheOneClosed) {
  Cap cap(2);
  ASSERT_TRUE(cap.admit("a"));
  ASSERT_TRUE(cap.admit("b"));
  cap["a"].set_busy();  // its page is being made, however long the directory takes
  ASSERT_TRUE(cap.admit("c"));
  EXPECT_EQ(cap.closed(), Names{"b"});
  cap["c"].set_busy();
  EXPECT_FALSE(cap.admit("d"));  // every place is busy: refused
  // a's answer now waits on its client: from then on it may make room, before c.
  cap["a"].progress();
  cap["c"].progress();
  ASSERT_TRUE(cap.admit("e"));
  EXPECT_EQ(cap.closed(), (Names{"b", "a"}));
}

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

// Which of the waiting connections makes room, case by case. Each case admits connections
// (name, address), lets time pass, marks progress or makes some busy, then admits one more past
// the cap.
TEST(ConnectionLimit, WhoMakesRoomFirst) {
  enum Action { Admit, AdmitSent, Progress, Busy, Queue };
  struct Step {
    Action action;
    std::string name;
    std::string address;           // for Admit
    std::chrono::seconds wait{0};  // before the step
  };
  struct Case {
    std::string what;
    std::vector<Step> steps;
    std::string closed;  // the one closed for the next connection
  };
  const std::string one = "127.0.2.1", two = "127.0.2.2", three = "127.0.2.3";
  const auto stale = kRecentProgress + 1s;
  const std::vector<Case> cases = {
      {"one that has sent nothing goes before an idle one, however long idle",
       {{Admit, "idle", one}, {Progress, "idle"}, {Admit, "silent", one, stale * 5}},
       "silent"},
      {"one that has sent nothing goes before one whose head comes in, even one older",
       {{Admit, "head", one}, {Progress, "head"}, {Admit, "silent", one, 1s}},
       "silent"},
      {"one whose first bytes were there when it was admitted has sent something",
       {{Admit, "silent", one}, {AdmitSent, "sent", one, 1s}},
       "silent"},
      {"one idle past the recent time goes before one with recent progress",
       {{Admit, "recent", one}, {Admit, "idle", one}, {Progress, "idle"}, {Progress, "recent", "", stale}},
       "idle"},
      {"with progress only recent, the longest without it goes",
       {{Admit, "a", one}, {Admit, "b", one}, {Progress, "b"}, {Progress, "a", "", 1s}},
       "b"},
      {"recent progress turns stale by itself as time passes",
       {{Admit, "old", one},
        {Progress, "old"},
        {Admit, "young", one, 1s},
        {Progress, "young"},
        {Progress, "young", "", stale}},
       "old"},
      {"among those that sent nothing, the address with the most goes first, not the oldest",
       {{Admit, "lone", two},
        {Admit, "crowd1", one, 1s},
        {Admit, "crowd2", one},
        {Admit, "pair1", three},
        {Admit, "pair2", three},
        {Admit, "crowd3", one}},
       "crowd1"},
      {"an address's count takes in its busy and recent connections",
       {{Admit, "lone", two},
        {Admit, "silent", one, 1s},
        {Admit, "reading", one},
        {Progress, "reading"},
        {Admit, "making", one},
        {Busy, "making"}},
       "silent"},
      {"among stale ones too, the crowded address goes first",
       {{Admit, "lone", two},
        {Progress, "lone"},
        {Admit, "c1", one, 1s},
        {Admit, "c2", one},
        {Progress, "c1"},
        {Progress, "c2"},
        {Admit, "tail", three, stale},
        {Progress, "tail"}},
       "c1"},
      {"one whose request waits in a queue counts as one without progress, however recent its bytes",
       {{Admit, "reading", one}, {Progress, "reading"}, {Admit, "queued", two, 1s}, {Progress, "queued"},
        {Queue, "queued"}},
       "queued"},
      {"but one that has sent nothing still goes first",
       {{Admit, "queued", one}, {Progress, "queued"}, {Queue, "queued"}, {Admit, "silent", two, 1s}},
       "silent"},
      {"among those without progress, a queued one counts from the time it began to wait",
       {{Admit, "queued", one},
        {Admit, "idle", two},
        {Progress, "queued"},
        {Progress, "idle", "", 1s},
        {Queue, "queued", "", 1s},
        {Admit, "late", three, stale},
        {Progress, "late"}},
       "idle"},
      {"an older queued one goes before one idle since later",
       {{Admit, "queued", one},
        {Admit, "idle", two},
        {Progress, "queued"},
        {Queue, "queued", "", 1s},
        {Progress, "idle", "", 1s},
        {Admit, "late", three, stale},
        {Progress, "late"}},
       "queued"},
      {"once its wait ends it is busy again",
       {{Admit, "was-queued", one},
        {Progress, "was-queued"},
        {Queue, "was-queued"},
        {Busy, "was-queued", "", 1s},
        {Admit, "reading", two},
        {Progress, "reading"}},
       "reading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cap cap(c.steps.size());
    std::size_t admitted = 0;
    for (const auto& s : c.steps) {
      cap.wait(s.wait);
      if (s.action == Admit || s.action == AdmitSent) {
        ASSERT_TRUE(cap.admit(s.name, s.address, s.action == AdmitSent));
        ++admitted;
      } else if (s.action == Progress) {
        cap[s.name].progress();
      } else if (s.action == Queue) {
        cap[s.name].set_queued();
      } else {
        cap[s.name].set_busy();
      }
    }
    // The cap is the number of steps: what is left is filled with busy connections of their own
    // addresses, which never make room.
    for (std::size_t i = admitted; i < c.steps.size(); ++i) {
      std::string name = "filler" + std::to_string(i);
      ASSERT_TRUE(cap.admit(name, "127.0.9." + std::to_string(i)));
      cap[name].set_busy();
    }
    ASSERT_TRUE(cap.admit("new", "127.0.3.1"));
    EXPECT_EQ(cap.closed(), Names{c.closed});
  }
}

// Among connections that move: one still sending its request goes before one taking an answer,
// and one taking the answer to a signed-in request last; an answer moves when its send queue
// shrinks, whether or not a write waited; one whose request waits in a queue has not moved.
TEST(ConnectionLimit, WhoMakesRoomFirstAmongThoseThatMove) {
  enum Action { Admit, Progress, Busy, Answer, SignedInAnswer, Answered, Unsent, Queue };
  struct Step {
    Action action;
    std::string name;
    std::string address = "";      // for Admit
    std::chrono::seconds wait{0};  // before the step
    long unsent = 0;               // for Unsent
  };
  struct Case {
    std::string what;
    std::vector<Step> steps;
    std::vector<std::string> closed;  // for the next connections, in order
  };
  const std::string one = "127.0.2.1", two = "127.0.2.2", three = "127.0.2.3";
  const auto stale = kRecentProgress + 1s;
  // A connection that took a request and now sends its answer, whose write waited once.
  auto answering = [](const std::string& name, const std::string& address, Action kind,
                      std::chrono::seconds wait = 0s) {
    return std::vector<Step>{{Admit, name, address, wait}, {Progress, name}, {Busy, name}, {kind, name}, {Progress, name}};
  };
  auto join = [](std::vector<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"a head in pieces goes before an answer, the answer before a signed-in one, whatever the addresses",
       join({answering("signed", one, SignedInAnswer),
             answering("answer", two, Answer),
             {{Admit, "head", three}, {Progress, "head"}, {Admit, "head2", three}, {Progress, "head2"}},
             answering("signed2", one, SignedInAnswer)}),
       {"head", "head2", "answer", "signed"}},
      {"the biggest address first within the same kind",
       join({answering("pair1", one, SignedInAnswer), answering("pair2", one, SignedInAnswer),
             answering("lone", two, SignedInAnswer, 1s)}),
       {"pair1", "pair2", "lone"}},
      {"a request that waits in a queue has not moved, whatever it moved before",
       join({{{Admit, "queued", one}, {Progress, "queued"}, {Busy, "queued"}, {Queue, "queued"}},
             {{Admit, "head", two}, {Progress, "head"}}}),
       {"queued", "head"}},
      {"after its answer a connection sends a request again",
       join({answering("again", one, SignedInAnswer), {{Answered, "again"}},
             answering("answer", two, Answer)}),
       {"again", "answer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cap cap(100);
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
        case Unsent:
          cap.unsent(s.name, s.unsent);
          break;
        case Queue:
          cap[s.name].set_queued();
          break;
      }
    }
    for (std::size_t i = admitted; i < 100; ++i) {
      std::string name = "filler" + std::to_string(i);
      ASSERT_TRUE(cap.admit(name, "127.0.9." + std::to_string(i)));
      cap[name].set_busy();
    }
    // Each newcomer is made busy at once, so that it is never the one closed itself.
    for (std::size_t i = 0; i < c.closed.size(); ++i) {
      const std::string name = "new" + std::to_string(i);
      ASSERT_TRUE(cap.admit(name, "127.0.3.1"));
      cap[name].set_busy();
    }
    EXPECT_EQ(cap.closed(), c.closed);
  }
}

// A slow reader whose send queue drains between two looks of the cap has moved, though no write
// of it waited; one whose queue stays as full has not, and goes before a head that trickles in.
TEST(ConnectionLimit, AnAnswerMovesWhenItsSendQueueShrinks) {
  for (long later : {3'000'000L, 4'000'000L}) {
    const bool drained = later < 4'000'000L;
    SCOPED_TRACE(drained);
    Cap cap(5);
    ASSERT_TRUE(cap.admit("reader", "127.0.2.1"));
    cap["reader"].progress();
    cap["reader"].set_busy();
    cap["reader"].answering(true);
    cap["reader"].progress();  // its first write waited; no other will for a long time
    cap.unsent("reader", 4'000'000);
    ASSERT_TRUE(cap.admit("trickle", "127.0.2.2"));
    cap["trickle"].progress();
    ASSERT_TRUE(cap.admit("idle", "127.0.2.3"));
    cap["idle"].progress();
    for (const char* f : {"f1", "f2"}) {
      ASSERT_TRUE(cap.admit(f, std::string("127.0.9.") + (f[1] == '1' ? "1" : "2")));
      cap[f].set_busy();
    }
    // The first look: the idle one makes room, the reader is given its first look's benefit.
    cap.wait(kRecentProgress + 1s);
    cap["trickle"].progress();
    ASSERT_TRUE(cap.admit("n1", "127.0.3.1"));
    cap["n1"].set_busy();
    EXPECT_EQ(cap.closed(), Names{"idle"});
    // The second look, past the recent time again, tells.
    cap.wait(kRecentProgress + 1s);
    cap["trickle"].progress();
    cap.unsent("reader", later);
    ASSERT_TRUE(cap.admit("n2", "127.0.3.1"));
    EXPECT_EQ(cap.closed(), (Names{"idle", drained ? "trickle" : "reader"}));
  }
}

// The send queue is looked at only when the cap must choose, and only for the connections it
// would otherwise close: writes and admissions below the cap never look.
TEST(ConnectionLimit, TheSendQueueIsLookedAtOnlyWhenTheCapChooses) {
  Cap cap(3);
  ASSERT_TRUE(cap.admit("reader"));
  cap["reader"].set_busy();
  cap["reader"].answering(true);
  for (int i = 0; i < 100; ++i) cap["reader"].progress();
  ASSERT_TRUE(cap.admit("b", "127.0.2.2"));
  EXPECT_EQ(cap.looks(), 0);
  cap.unsent("reader", 1000);
  cap.wait(kRecentProgress + 1s);
  ASSERT_TRUE(cap.admit("c", "127.0.2.3"));  // below the cap still
  EXPECT_EQ(cap.looks(), 0);
  ASSERT_TRUE(cap.admit("d", "127.0.2.4"));  // b (silent) makes room; the reader turned stale
  EXPECT_EQ(cap.closed(), Names{"b"});
  EXPECT_EQ(cap.looks(), 1);
}

TEST(ConnectionLimit, AChurnOfSilentConnectionsMakesRoomAmongItself) {
  // A crowd from 20 addresses that connects again and again and never sends: each newcomer
  // takes the place of another of the crowd, never that of a client whose head comes in, whose
  // page is read or made, or that has only just connected from an address of its own.
  constexpr std::size_t kCap = 50;
  constexpr int kChurn = 2000;
  Cap cap(kCap);
  ASSERT_TRUE(cap.admit("head", "127.0.3.1"));
  ASSERT_TRUE(cap.admit("reader", "127.0.3.2"));
  ASSERT_TRUE(cap.admit("making", "127.0.3.3"));
  ASSERT_TRUE(cap.admit("newcomer", "127.0.3.4"));
  cap["head"].progress();
  cap["reader"].progress();
  cap["making"].set_busy();
  for (int i = 0; i < kChurn; ++i) {
    if (i % 100 == 0) {
      cap.wait(1s);  // 20 s in all: the head's progress has long turned stale
      cap["reader"].progress();
    }
    ASSERT_TRUE(cap.admit("churn" + std::to_string(i), "127.0.2." + std::to_string(1 + i % 20)));
  }
  auto closed = cap.closed();
  EXPECT_EQ(closed.size(), kChurn - (kCap - 4));
  for (const auto& name : closed) EXPECT_EQ(name.rfind("churn", 0), 0u) << name;
}

}  // namespace
