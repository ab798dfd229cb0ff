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
        [this, name] { return arrived_.count(name) > 0; });
    if (!t) return false;
    tickets_[name] = std::move(t);
    return true;
  }
  ConnectionTicket& operator[](const std::string& name) { return *tickets_.at(name); }
  void leave(const std::string& name) { tickets_.erase(name); }
  void wait(ConnectionLimit::Clock::duration d) { now_ += d; }
  // Bytes of that connection wait in its socket, not yet read.
  void bytes_arrive(const std::string& name) { arrived_.insert(name); }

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
