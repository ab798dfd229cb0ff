#include "ldap/unix_connect.hpp"

#include <sys/un.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ldap/stream_transport.hpp"
#include "ldap/tcp_connect.hpp"

namespace dorvane::ldap {

using stream_protocol = asio::local::stream_protocol;

asio::awaitable<Result<std::unique_ptr<Transport>>> unix_connect(std::string path) {
  // sun_path holds at most 107 bytes of path (a file path also needs its terminating NUL);
  // a longer one would be cut short and reach some other socket.
  constexpr size_t kMaxPath = sizeof(sockaddr_un::sun_path) - 1;
  if (path.size() > kMaxPath)
    co_return fail("I/O error: " + io_error_text(boost::system::error_code(ENAMETOOLONG, boost::system::system_category())));
  if (path.find('\0', 1) != std::string::npos)
    co_return fail("I/O error: " + io_error_text(boost::system::error_code(EINVAL, boost::system::system_category())));

  stream_protocol::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(stream_protocol::endpoint(path), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("I/O error: " + io_error_text(ec));
  co_return make_stream_transport(std::move(socket));
}

}  // namespace dorvane::ldap
