#include "web/bytes_acked.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// A connected pair of loopback TCP sockets, with a small receive buffer on the reading end, so
// that what the writer sends waits unacknowledged until the reader takes it.
struct Pair {
  int writer = -1, reader = -1;
  Pair() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
    ::listen(listener, 1);
    reader = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::connect(reader, reinterpret_cast<sockaddr*>(&at), sizeof at);
    writer = ::accept(listener, nullptr, nullptr);
    int large = 512 * 1024;
    ::setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
    ::close(listener);
  }
  ~Pair() {
    ::close(writer);
    ::close(reader);
  }
};

// What the reader takes grows the count; what waits unread in its full buffer does not, though
// the writer's send queue holds it all the time.
TEST(BytesAcked, GrowsAsTheClientTakesWhatWasSent) {
  Pair p;
  ASSERT_GE(p.writer, 0);
  const long long at_start = dorvane::web::bytes_acked(p.writer);
  ASSERT_GE(at_start, 0);
  const std::string block(1 << 20, 'x');
  const ssize_t queued = ::send(p.writer, block.data(), block.size(), MSG_DONTWAIT);
  ASSERT_GT(queued, 64 * 1024);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long long unread = dorvane::web::bytes_acked(p.writer);
  EXPECT_LT(unread - at_start, queued) << "acknowledged before the reader took it";

  // The reader takes half; the count follows.
  char buf[16384];
  ssize_t taken = 0;
  while (taken < queued / 2) {
    pollfd w{p.reader, POLLIN, 0};
    ASSERT_GT(::poll(&w, 1, 5000), 0);
    const ssize_t n = ::recv(p.reader, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    taken += n;
  }
  long long later = unread;
  for (int i = 0; i < 100 && later <= unread; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    later = dorvane::web::bytes_acked(p.writer);
  }
  EXPECT_GT(later, unread);
}

TEST(BytesAcked, UnknownForWhatIsNotATcpSocket) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_LT(dorvane::web::bytes_acked(fds[0]), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_LT(dorvane::web::bytes_acked(fds[0]), 0);
}

}  // namespace
