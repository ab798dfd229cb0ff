// A request's cancellation on its own: the connection's one signal reaches every wait under way
// once per kind, a wait begun after its client has gone is gone at once, a wait that ends while
// the signal is emitted is skipped, and the connection watches only while a wait lives.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "runtime/request_cancel.hpp"

namespace dorvane {
namespace {

namespace asio = boost::asio;

// A connection of the test's own: it counts its watches and emits when told.
class Connection final : public RequestCancel {
 public:
  bool gone() const override { return gone_; }
  void go() {
    gone_ = true;
    emit_to_waits(kClientGone);
  }
  void stop() { emit_to_waits(kServerStops); }
  int watching = 0;  // waits_begin() less waits_end()
  int begun = 0;

 private:
  void waits_begin() override {
    ++watching;
    ++begun;
  }
  void waits_end() override { --watching; }
  bool gone_ = false;
};

// What a wait's slot heard.
struct Heard {
  std::vector<asio::cancellation_type> types;
  void listen(RequestWait& wait) {
    wait.slot().assign([this](asio::cancellation_type t) { types.push_back(t); });
  }
};

TEST(RequestCancel, EveryWaitHearsEachKindOnceAndTheWatchLastsWhileOneLives) {
  Connection conn;
  Heard first_heard, second_heard;
  {
    RequestWait first(&conn);
    RequestWait second(&conn);
    EXPECT_EQ(conn.watching, 1);
    EXPECT_EQ(conn.begun, 1);
    first_heard.listen(first);
    second_heard.listen(second);
    conn.stop();
    conn.stop();  // told once
    EXPECT_FALSE(first.gone());
    conn.go();
    EXPECT_TRUE(first.gone());
    EXPECT_TRUE(second.gone());
  }
  EXPECT_EQ(conn.watching, 0);
  const std::vector<asio::cancellation_type> both = {kServerStops, kClientGone};
  EXPECT_EQ(first_heard.types, both);
  EXPECT_EQ(second_heard.types, both);
  // A wait begun once its client has gone knows it at once, and hears nothing more.
  RequestWait late(&conn);
  Heard late_heard;
  late_heard.listen(late);
  EXPECT_TRUE(late.gone());
  conn.go();
  EXPECT_TRUE(late_heard.types.empty());
}

TEST(RequestCancel, AWaitThatEndsWhileTheSignalIsEmittedIsSkipped) {
  Connection conn;
  std::optional<RequestWait> other;
  other.emplace(&conn);
  RequestWait ending(&conn);  // the latest: told first
  Heard other_heard;
  other_heard.listen(*other);
  // Its handler ends the other wait, as a waiter that resumes at once might.
  ending.slot().assign([&other](asio::cancellation_type) { other.reset(); });
  conn.go();
  EXPECT_FALSE(other);
  EXPECT_TRUE(other_heard.types.empty());
  EXPECT_EQ(conn.watching, 1);
}

TEST(RequestCancel, AWaitWithoutAConnectionIsNeverCancelled) {
  RequestWait wait(nullptr);
  EXPECT_FALSE(wait.gone());
  EXPECT_TRUE(wait.slot().is_connected());
}

}  // namespace
}  // namespace dorvane
