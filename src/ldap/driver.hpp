#pragma once
// The connection driver: owns the transport, writes the requests that handles queue, reads
// the server's messages and routes each to its operation by message id.
//
// Everything that touches the transport runs on one strand (the driver's two coroutines, the
// reader and the writer). When the transport's executor is a strand already (a page's
// connection opens its directory connection on the page's own strand), the driver runs on that
// very strand: the reader and the page that waits for its answer then take turns on one
// executor, and a read that completes resumes them without handing over to another thread.
// Handles live on any thread; they meet the driver only through the state guarded by mutex_,
// and are woken by posting their completion handlers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ldap/answer_budget.hpp"
#include "ldap/limits.hpp"
#include "ldap/messages.hpp"
#include "ldap/transport.hpp"
#include "ldap/types.hpp"

namespace dorvane::ldap {

// Where the LDAP client logs: each finished search and each connection, at debug level.
inline constexpr std::string_view kLogTarget = "Dorvane::ldap";

class Driver;

// The task that carries one connection's traffic until the connection ends. Logs the warning
// "LDAP connection error: {}" when it ends by a failure while handles were still alive.
asio::awaitable<void> ldap_driver_task(std::shared_ptr<Driver> driver);

enum class OpKind { Bind, Search, Add, Modify, Del, ModifyDn };

// A suspended coroutine's completion handler, type-erased (Asio 1.81's own
// any_completion_handler cannot be move-assigned safely).
struct Resumable {
  virtual ~Resumable() = default;
  virtual void resume() = 0;
};

// A suspended coroutine and the executor to resume it on.
struct Waiter {
  asio::any_io_executor executor;
  std::unique_ptr<Resumable> handler;
  explicit operator bool() const { return handler != nullptr; }
};

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  // The answers of the connection count in `budget`, and in `share` too when given
  // (answer_share.hpp); the connection keeps to the budget's limits.
  Driver(std::unique_ptr<Transport> transport, std::shared_ptr<AnswerBudget> budget,
         std::shared_ptr<AnswerShare> share = nullptr);
  ~Driver();

  // Spawns ldap_driver_task, detached, on the transport's executor (through the strand).
  void start();

  // Sends one request and waits for its complete answer. `encode` builds the request for the
  // message id it is given. Result codes other than 0 come back as result errors.
  asio::awaitable<Outcome<SearchResult>> execute(OpKind kind, std::function<std::string(std::int32_t)> encode);

  // The last handle is gone: close the transport and end quietly.
  void release();

  // Ends the connection with `error`, from any thread: every pending operation fails and the
  // transport is closed (a deadline has passed).
  void abort(LdapError error);

  // Its caller has given up on the connection (the one it works for has gone): ends it as
  // abort() does with kAbandonedText, quietly, unless a change has been sent on it. A change
  // may have been made by the server already, and what follows it (the rest of the change, its
  // audit row) must not be cut off: such a connection runs on to its caller's end.
  void abandon();

  // The limits the connection keeps to.
  const LdapLimits& limits() const { return budget_->limits(); }

  // The share of the process's answer bound that the answers delivered so far hold. It is
  // held here until taken, or given back when the last handle is gone.
  AnswerCharge take_delivered();

  // The text of the failure that ended the connection; none while it is open. It is known
  // from the moment the failure is, before any operation is failed with it, so an operation
  // that failed by it finds it here.
  std::optional<std::string> failure_text();

 private:
  friend asio::awaitable<void> ldap_driver_task(std::shared_ptr<Driver> driver);

  struct Op {
    Op(OpKind k, std::shared_ptr<AnswerBudget> budget, std::shared_ptr<AnswerShare> share)
        : kind(k), bound(std::move(budget), std::move(share)) {}
    OpKind kind;
    // For the debug line of a finished operation: when it was queued, and the bytes of its
    // answer and the time spent decoding them.
    std::chrono::steady_clock::time_point queued;
    std::size_t answer_bytes = 0;
    std::chrono::steady_clock::duration decoding{};
    // The bound before the answer: a partial answer dropped with its operation is freed before
    // its share of the process's bound is given back.
    AnswerBound bound;
    SearchResult answer;  // gathered by the driver until the operation completes
    bool done = false;
    std::optional<LdapError> error;
    Waiter waiter;
  };

  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> wait_for_work();
  // Suspends until the operation is complete; the caller keeps *op alive.
  asio::awaitable<void> wait_done(Op* op);

  // What decoding a message of operation `id` (none: an id that cannot be read yet) may
  // allocate while `besides` bytes are held for it; an id without an operation has the bound
  // of a fresh answer.
  std::size_t room_for(std::optional<std::int32_t> id, std::size_t besides);
  // A message of operation `id` would take its answer past the memory bound: the operation
  // fails with the bound's text, which is also the connection's error.
  LdapError refuse(std::optional<std::int32_t> id, std::size_t besides);
  // Handles one decoded message, which took `cost` bytes of memory beyond the Response; a
  // protocol violation or an answer past its bound gives the connection's error. Where the
  // message does not fit because the other answers under way fill a bound and its operation
  // may wait for room (waits_for_room), nothing is done (the message is left as it was) and
  // `wait` is set to when the wait gives up: it is handed over again once room has come back.
  std::optional<LdapError> dispatch(Response&& r, std::size_t bytes, std::chrono::steady_clock::duration decoding,
                                    std::size_t cost, std::optional<std::chrono::steady_clock::time_point>& wait);
  // Operation `op`'s last message did not fit because of the other answers under way: true
  // when it waits for room rather than failing (mutex_ held); it has then waited less than the
  // limit, and holds the full bound's claim (AnswerBound::may_wait_for_room). Its wait ends at
  // `until` (the budget's clock).
  bool waits_for_room(Op& op, std::chrono::steady_clock::time_point& until);
  // The same for operation `id`, whose message did not fit in the room given (mutex_ not held).
  bool waits_for_room(std::optional<std::int32_t> id, std::chrono::steady_clock::time_point& until);
  // The reader waits until room is given back in the budget (unless it has been since the
  // budget counted `seen` give-backs) or `until` passes; false when the connection has ended
  // in the meantime.
  asio::awaitable<bool> wait_for_room(std::uint64_t seen, std::chrono::steady_clock::time_point until);
  // An operation that failed by a memory bound frees what it gathered and gives its share of
  // the process's bound back at once (mutex_ held), so that the other answers under way do not
  // meet a bound that its leftovers still fill.
  static void drop_answer(Op& op);
  // Completes an operation (mutex_ held); its waiter is moved to `wake`.
  void complete(Op& op, std::optional<LdapError> error,
                std::vector<Waiter>& wake);
  // Records the connection's first failure (mutex_ held); from then on nothing more is sent.
  void record_failure(LdapError error);
  // Records the connection's first failure, fails every pending operation, closes the
  // transport. Runs on the strand.
  void fail_all_and_close(LdapError error);

  std::unique_ptr<Transport> transport_;
  const std::shared_ptr<AnswerBudget> budget_;
  std::shared_ptr<AnswerShare> share_;
  asio::any_io_executor strand_;  // a strand: the transport's own, or one made over it
  // What the reader waits on for room: cancelled on the strand when room comes back or the
  // connection ends.
  asio::steady_timer room_timer_;

  std::mutex mutex_;
  std::unordered_map<std::int32_t, std::shared_ptr<Op>> pending_;
  std::deque<std::string> outbox_;
  std::int32_t next_id_ = 1;
  std::optional<LdapError> failure_;  // set once: the connection is over
  bool closed_ = false;               // pending operations failed, transport closed
  bool failed_while_live_ = false;    // the failure came while handles still existed
  bool sent_change_ = false;          // an add, modify, delete or rename has been sent
  bool released_ = false;             // every handle is gone
  bool writer_wake_ = false;
  AnswerCharge delivered_;            // the shares of the answers delivered
  Waiter writer_waiter_;
};

// What a Handle holds: dropping the last Connection releases the driver.
class Connection {
 public:
  explicit Connection(std::shared_ptr<Driver> d) : driver_(std::move(d)) {}
  ~Connection() { driver_->release(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Driver& driver() { return *driver_; }

 private:
  std::shared_ptr<Driver> driver_;
};

}  // namespace dorvane::ldap
