#include "web/bytes_acked.hpp"

// The kernel's own tcp_info: the C library's copy lacks the acknowledged-bytes count. Kept out
// of files that include the C library's <netinet/tcp.h>, whose definitions clash with it.
#include <linux/tcp.h>
#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>

namespace dorvane::web {

long long bytes_acked(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
  // An older kernel hands back a shorter struct, without the count.
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return -1;
  return static_cast<long long>(info.tcpi_bytes_acked);
}

}  // namespace dorvane::web
