#pragma once
// TCP connections to a directory server: a host name is resolved on the blocking pool (the
// system resolver blocks), an address literal on the spot; then each address is tried in the
// order returned, and the connection sends each request at once (no Nagle delay).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ldap/transport.hpp"
#include "util/result.hpp"

struct addrinfo;

namespace dorvane::ldap {

// The address of an IPv4 literal or a bracketed IPv6 literal host; nothing for a name.
std::optional<asio::ip::tcp::endpoint> literal_endpoint(const std::string& host, uint16_t port);

// Resolves the address "host:port". Blocking: call it on the blocking pool. An IPv4 literal
// or a bracketed IPv6 literal is taken as it is, without the resolver. Errors:
// "I/O error: failed to lookup address information: {resolver's reason}",
// "I/O error: could not resolve to any address", or an OS error as io_error_text gives it.
Result<std::vector<asio::ip::tcp::endpoint>> resolve_tcp(const std::string& host, uint16_t port);

// The IPv4 and IPv6 addresses of a getaddrinfo answer, in its order; "I/O error: could not
// resolve to any address" when it holds none.
Result<std::vector<asio::ip::tcp::endpoint>> endpoints_from_addrinfo(const addrinfo* list);

// Resolves (a name on the blocking pool) and connects, with TCP_NODELAY set; the failure of
// the last address tried is the one reported, as "I/O error: " and io_error_text. A
// cancellation (the connect deadline) ends the wait for the resolver or for a connect at once.
asio::awaitable<Result<asio::ip::tcp::socket>> tcp_connect(std::string host, uint16_t port);

// The transport over a connected plain TCP socket. (Asio sends with MSG_NOSIGNAL, so a
// peer that has gone away gives EPIPE, never SIGPIPE.)
std::unique_ptr<Transport> make_tcp_transport(asio::ip::tcp::socket socket);

}  // namespace dorvane::ldap
