// The connection cap on its own: past it, the connection that has waited longest on its client
// without progress is closed to make room; a busy one never is; with all busy, the new one is
// refused.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "web/connection_limit.hpp"

using dorvane::web::ConnectionLimit;
using dorvane::web::ConnectionTicket;

namespace {

class Cap {
 public:
  explicit Cap(std::size_t n) : limit_(std::make_shared<ConnectionLimit>(n)) {}

  // Admits a connection by that name; false when it was refused.
  bool admit(const std::string& name) {
    auto t = limit_->admit(io_.get_executor(), [this, name] { closed_.push_back(name); });
    if (!t) return false;
    tickets_[name] = std::move(t);
    return true;
  }
  ConnectionTicket& operator[](const std::string& name) { return *tickets_.at(name); }
  void leave(const std::string& name) { tickets_.erase(name); }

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
};

using Names = std::vector<std::string>;

TEST(ConnectionLimit, ThePlaceMadeIsTheLongestWaitingWithoutProgress) {
  Cap cap(3);
  ASSERT_TRUE(cap.admit("a"));
  ASSERT_TRUE(cap.admit("b"));
  ASSERT_TRUE(cap.admit("c"));
  // b's body came in (or its answer made room): it is now the newest of the waiting.
  cap["b"].set_waiting();
  ASSERT_TRUE(cap.admit("d"));
  EXPECT_EQ(cap.closed(), Names{"a"});
  ASSERT_TRUE(cap.admit("e"));
  EXPECT_EQ(cap.closed(), (Names{"a", "c"}));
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
  cap["a"].set_waiting();
  cap["c"].set_waiting();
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

}  // namespace
