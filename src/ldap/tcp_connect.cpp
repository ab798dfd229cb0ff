#include "ldap/tcp_connect.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "ldap/stream_transport.hpp"
#include "ldap/url.hpp"
#include "runtime/blocking.hpp"

namespace dorvane::ldap {

using asio::ip::tcp;

std::optional<tcp::endpoint> literal_endpoint(const std::string& host, uint16_t port) {
  std::string ip;
  if (!host_is_ip_literal(host, &ip)) return std::nullopt;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(addr, port);
}

Result<std::vector<tcp::endpoint>> resolve_tcp(const std::string& host, uint16_t port) {
  // Address literals need no resolver; a bracketed IPv6 literal is not a name getaddrinfo
  // knows.
  if (auto literal = literal_endpoint(host, port)) return std::vector<tcp::endpoint>{*literal};
  if (host.find('\0') != std::string::npos)
    return fail("I/O error: failed to lookup address information: host name holds a NUL byte");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) {
      int err = errno;
      return fail("I/O error: " + io_error_text(boost::system::error_code(err, boost::system::system_category())));
    }
    return fail(fmt::format("I/O error: failed to lookup address information: {}", ::gai_strerror(rc)));
  }
  auto out = endpoints_from_addrinfo(list);
  ::freeaddrinfo(list);
  return out;
}

Result<std::vector<tcp::endpoint>> endpoints_from_addrinfo(const addrinfo* list) {
  std::vector<tcp::endpoint> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    if (ai->ai_addr == nullptr || ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    out.push_back(ep);
  }
  if (out.empty()) return fail("I/O error: could not resolve to any address");
  return out;
}

namespace {

using Endpoints = Result<std::vector<tcp::endpoint>>;

// Resolves on the blocking pool. The resolver cannot be stopped once it runs, so its answer
// comes back through a channel: a wait that is cancelled (the connect deadline) ends at
// once, and a late answer finds the channel gone and is dropped. The job holds the channel
// only weakly and hands the answer over on the io_context, so no channel is ever let go of
// on a pool thread; its work guard keeps the io_context running until it has done so.
asio::awaitable<Endpoints> resolve_on_pool(std::string host, uint16_t port) {
  using Channel = asio::experimental::channel<void(boost::system::error_code, std::optional<Endpoints>)>;
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(ex, 1);
  std::weak_ptr<Channel> answer_to = channel;
  auto job = [answer_to, host, port, work = asio::make_work_guard(ex)]() mutable {
    auto hand_over = [answer_to, endpoints = std::optional<Endpoints>(resolve_tcp(host, port))]() mutable {
      if (auto ch = answer_to.lock()) ch->try_send(boost::system::error_code(), std::move(endpoints));
    };
    asio::post(work.get_executor(), std::move(hand_over));
  };
  asio::post(blocking_pool(), std::move(job));
  auto [ec, endpoints] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !endpoints) co_return fail("I/O error: " + io_error_text(ec ? ec : asio::error::operation_aborted));
  co_return std::move(*endpoints);
}

}  // namespace

asio::awaitable<Result<tcp::socket>> tcp_connect(std::string host, uint16_t port) {
  // An address literal is taken on the spot; only a name goes to the resolver on the pool.
  Endpoints endpoints = std::vector<tcp::endpoint>{};
  if (auto literal = literal_endpoint(host, port))
    endpoints = std::vector<tcp::endpoint>{*literal};
  else
    endpoints = co_await resolve_on_pool(host, port);
  if (!endpoints) co_return std::move(endpoints).take_error();

  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (const auto& ep : *endpoints) {
    tcp::socket socket(ex);
    boost::system::error_code ec;
    co_await socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // Requests are small and each waits for its answer: without this, a request written
      // right after another (the bind after the TLS handshake's last flight) waits for the
      // server's delayed acknowledgement, some 40 ms.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      co_return std::move(socket);
    }
    last = ec;
    if (ec == asio::error::operation_aborted) break;  // cancelled: no other address is tried
  }
  co_return fail("I/O error: " + io_error_text(last));
}

std::unique_ptr<Transport> make_tcp_transport(tcp::socket socket) {
  return make_stream_transport(std::move(socket));
}

}  // namespace dorvane::ldap
