/*
 * Finds a port by letting the kernel assign one, and an address by connecting to candidates until
 * one refuses.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace dorvane::test {

namespace {

constexpr int kTries = 64;
constexpr int kConnectMs = 1000;

// Whether a connection to address:port is refused now. One that is accepted, or that neither
// opens nor is refused within the deadline (a listener whose backlog is full), is not.
bool refused(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
  // Non-blocking, so that connect returns at once and poll sets the limit on the wait.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int error = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      socklen_t len = sizeof error;
      // Being writable only says that the attempt has ended; SO_ERROR says how, with 0 for
      // connected. A timeout also becomes 0, which counts as not refused.
      if (::poll(&p, 1, kConnectMs) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = 0;
    }
  }
  ::close(fd);
  return error == ECONNREFUSED;
}

}  // namespace

uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to pick; getsockname then reads back its choice, in network byte order.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string free_loopback_address(uint16_t port) {
  for (int i = 1; i <= kTries; ++i) {
    const std::string address = "127.0.200." + std::to_string(i);
    if (refused(address, port)) return address;
  }
  ADD_FAILURE() << "every loopback address tried answers at port " << port;
  return "";
}

}  // namespace dorvane::test
