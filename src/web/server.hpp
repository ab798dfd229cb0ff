#pragma once
// The HTTP/1.1 server: accepts connections and serves each as a coroutine of its own, on a
// strand of its own, with keep-alive; a connection that opens with the HTTP/2 preface is
// closed unanswered. Every wait on a client has a deadline, the number of connections is
// capped below the descriptor limit, and the bodies under way share one budget (see
// ServerLimits). Heads are taken strictly (see request_head.hpp), and one that cannot be
// valid is refused as soon as its bytes show it. A body is read only when the router asks for
// it (a route that takes a form), and only then is a client that asked for "100 Continue" sent
// it; any other body is read and dropped before the answer, or, when that cannot be done within
// the body limit or the client still waits for "100 Continue", the connection closes after it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "web/router.hpp"
#include "web/trusted_proxies.hpp"

namespace dorvane::web {

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
// What the bodies under way may hold in all, process-wide: sixteen bodies at the limit. A body
// that would take more is refused with 503 and its connection closed. Tests may lower it with
// DORVANE_BODY_BUDGET (bytes, a positive decimal number; anything else is ignored).
inline constexpr std::size_t kBodyBudget = 16 * kBodyLimit;
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

// How long a client may take, and how many may be connected at once.
//   - idle: from a connection's start, or the end of an answer, to the first byte of the next
//     request head (an idle keep-alive connection is closed after it);
//   - head: from that first byte to the end of the head;
//   - body: from the end of the head to the end of the body;
//   - write stall: a write of the answer that sends nothing for this long ends the connection
//     (a large page to a slow client is fine as long as it keeps reading);
//   - answer: the whole answer must be written within a floor plus a time per MiB of it, the
//     time a slow but honest client (64 KiB/s, half a megabit) takes to read it; a client that
//     reads a byte now and then keeps up with the stall limit but not with this.
inline constexpr std::chrono::seconds kIdleDeadline{30};
inline constexpr std::chrono::seconds kHeadDeadline{30};
inline constexpr std::chrono::seconds kBodyDeadline{60};
inline constexpr std::chrono::seconds kWriteStallDeadline{30};
inline constexpr std::chrono::seconds kAnswerDeadlineFloor{30};
inline constexpr std::chrono::seconds kAnswerTimePerMiB{16};
// How long a stop (SIGTERM, SIGINT) lets the requests under way finish, with their audit rows.
inline constexpr std::chrono::seconds kStopGrace{30};
// The connection cap leaves room below the descriptor limit: each connection may hold one
// directory connection while its page is answered, and the database pool, the listener and
// the files read while serving need some of their own.
inline constexpr std::size_t kDescriptorsPerConnection = 2;
inline constexpr std::size_t kReservedDescriptors = 100;
inline constexpr std::size_t kMinConnections = 16;
inline constexpr std::size_t kMaxConnections = 65536;

struct ServerLimits {
  std::chrono::milliseconds idle = kIdleDeadline;
  std::chrono::milliseconds head = kHeadDeadline;
  std::chrono::milliseconds body = kBodyDeadline;
  std::chrono::milliseconds write_stall = kWriteStallDeadline;
  std::chrono::milliseconds answer_floor = kAnswerDeadlineFloor;
  std::chrono::milliseconds answer_per_mib = kAnswerTimePerMiB;
  std::size_t max_connections = kMaxConnections;
  std::size_t body_budget = kBodyBudget;
  // Whose X-Forwarded-* headers are believed (none without it).
  std::shared_ptr<const TrustedProxies> trusted_proxies;
};

// The cap for a process allowed `descriptor_limit` open descriptors.
std::size_t connection_cap(std::size_t descriptor_limit);

// The limits above with the cap of this process's RLIMIT_NOFILE (its soft limit) and the body
// budget of DORVANE_BODY_BUDGET when that is set.
ServerLimits default_limits();

// How long the listening socket keeps a new connection to itself until its first bytes come
// (TCP_DEFER_ACCEPT, as nginx's `deferred`): near the head's deadline. A connection that never
// sends a byte is never handed over within it, so it never takes a place under the cap; one that
// is still silent after it is handed over and falls to the idle deadline.
inline constexpr std::chrono::seconds kDeferAccept = kHeadDeadline;

// Makes the listening socket hand over connections only once their first bytes have come (or
// their client has closed), within kDeferAccept. Where the system cannot, it serves without.
void defer_accept(asio::ip::tcp::acceptor& acceptor);

// Raises this process's soft descriptor limit to its hard one, as servers do, so that the
// connection cap follows what the system allows rather than the common soft default of 1,024
// (a limit meant for programs that still use select()). Gives the soft limit in force after.
// Called once at start-up, before default_limits().
std::size_t raise_descriptor_limit();

class BodyBudget;
class ConnectionLimit;
class ConnectionLinks;

// What a server holds while it serves, built once from its limits: the cap on its connections,
// the budget of the bodies under way, and the executors it spreads its connections over.
struct ServerState {
  std::shared_ptr<ConnectionLimit> connections;
  std::shared_ptr<BodyBudget> bodies;
  // Connections are spread over these in turn instead of all running on the acceptor's (none:
  // they all do). Each must be run by one thread alone: a connection on it takes no strand.
  // Start-up gives one io_context per thread: a connection, its page and its directory
  // connection then run on one thread, without hand-overs between threads.
  std::vector<asio::any_io_executor> spread;
  // The open connections' links, through which a stop reaches each connection's signal.
  std::shared_ptr<ConnectionLinks> links;
};

// A cap and a body budget of the sizes `limits` give, and no executors to spread over yet. The
// cap's table has a share for each of `threads` threads that will serve connections.
ServerState server_state(const ServerLimits& limits, std::size_t threads = 1);

// Serves connections accepted on the acceptor until accepting fails for good; gives that error.
asio::awaitable<boost::system::error_code> serve(asio::ip::tcp::acceptor& acceptor,
                                                 std::shared_ptr<const Router> router, ServerLimits limits,
                                                 ServerState state);
// The same with a state of its own, made from `limits`.
asio::awaitable<boost::system::error_code> serve(asio::ip::tcp::acceptor& acceptor,
                                                 std::shared_ptr<const Router> router,
                                                 ServerLimits limits = default_limits());

}  // namespace dorvane::web
