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
  // (answer_budget.hpp); the connection keeps to the budget's limits.
  Driver(std::unique_ptr<Transport> transport, std::shared_ptr<AnswerBudget> budget,
         std::shared_ptr<AnswerBudget::Share> share = nullptr);
  ~Driver();

  // Spawns ldap_driver_task, detached, on the transport's executor (through the strand).
  void start();

  // Sends one request and waits for its complete answer. `encode` builds the request for the
  // message id it is given. Result codes other than 0 come back as result errors.
  asio::awaitable<Result<SearchResult>> execute(OpKind kind, std::function<std::string(std::int32_t)> encode);

  // The last handle is gone: close the transport and end quietly.
  void release();

  // Ends the connection with `error`, from any thread: every pending operation fails and the
  // transport is closed (a deadline has passed).
  void abort(Error error);

  // Its caller has given up on the connection (the one it works for has gone): ends it as
  // abort() does with kAbandonedText, quietly, unless a change has been sent on it. A change
  // may have been made by the server already, and what follows it (the rest of the change, its
  // audit row) must not be cut off: such a connection runs on to its caller's end.
  void abandon();

  // The limits the connection keeps to.
  const LdapLimits& limits() const { return budget_->limits(); }

  // The share of the process's answer bound that the answers delivered so far hold. It is
  // held here until taken, or given back when the last handle is gone.
  AnswerBudget::Charge take_delivered();

  // The text of the failure that ended the connection; none while it is open. It is known
  // from the moment the failure is, before any operation is failed with it, so an operation
  // that failed by it finds it here.
  std::optional<std::string> failure_text();

 private:
  friend asio::awaitable<void> ldap_driver_task(std::shared_ptr<Driver> driver);

  struct Op {
    Op(OpKind k, std::shared_ptr<AnswerBudget> budget, std::shared_ptr<AnswerBudget::Share> share)
        : kind(k), bound(std::move(budget), std::move(share)) {}
    OpKind kind;
    // For the debug line of a finished operation: when it was queued, and the bytes of its
    // answer and the time spent decoding them.
    std::chrono::steady_clock::time_point queued;
    std::size_t answer_bytes = 0;
    std::chrono::steady_clock::duration decoding{};
    // The bound before the answer: a partial answer dropped with its operation is freed before
    // its share of the process's bound is given back.
    AnswerBudget::Answer bound;
    SearchResult answer;  // gathered by the driver until the operation completes
    bool done = false;
    std::optional<Error> error;
    Waiter waiter;
  };

  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> wait_for_work();
  // Suspends until the operation is complete; the caller keeps *op alive.
  asio::awaitable<void> wait_done(Op* op);

  // The message at the front of what has been read, on its way to its operation.
  struct Front {
    // Decoded whole, it waits for room to be counted in: it is handed over again once room has
    // come back, not decoded again.
    struct Decoded {
      Response response;
      std::size_t cost = 0;  // the bytes of memory it took beyond the Response
      std::chrono::steady_clock::duration decoding{};
    };
    std::optional<Decoded> decoded;
    // The raw bytes of a large message have been counted against its answer.
    bool admitted = false;
    // The room it did not decode in: it is decoded again only once there is more.
    std::optional<std::size_t> short_room;
  };
  // What became of the message at the front: handed over whole (Taken), more of it is to be read
  // (More), it waits for room until `until` (the budget's clock), or the connection fails with
  // `error`.
  struct Step {
    enum class Kind { Taken, More, Wait, Fail } kind = Kind::Taken;
    std::chrono::steady_clock::time_point until{};
    std::optional<Error> error;
  };
  // Takes the message at the front (`size` bytes, of which `avail` holds what has arrived) as
  // far as it can: counts a large one's raw bytes against its answer, decodes it in the room
  // its answer has, hands it to its operation.
  Step take_front(Front& front, std::string_view avail, std::size_t size);
  // Asks the answer of operation `id` (none: an id that cannot be read yet) for room or to count
  // bytes in (AnswerBudget::Answer::ask); a message of no operation asks as a fresh answer that
  // never waits.
  AnswerBudget::Verdict ask(std::optional<std::int32_t> id, AnswerBudget::Ask what);
  // The step of a verdict that did not fit: a wait for room, or the failure of operation `id`
  // with the verdict's text, which is also the connection's error.
  Step settle(std::optional<std::int32_t> id, AnswerBudget::Verdict verdict);
  // Handles one decoded message, which took `cost` bytes of memory beyond the Response; a
  // protocol violation or an answer past its bound fails the connection. Where the message does
  // not fit because the other answers under way fill a bound and its operation may wait for
  // room, nothing is done (the message is left as it was) and the step is a wait.
  Step dispatch(Response&& r, std::size_t bytes, std::chrono::steady_clock::duration decoding, std::size_t cost);
  // The reader waits until room is given back in the budget (unless it has been since the
  // budget counted `seen` give-backs) or `until` passes; false when the connection has ended
  // in the meantime.
  asio::awaitable<bool> wait_for_room(std::uint64_t seen, std::chrono::steady_clock::time_point until);
  // The connection is over: released by its last handle, or failed.
  bool over();
  // A transport read or write failed: the connection fails with its I/O error, unless it is
  // over already (then the failure is the close's own doing, and nothing is said).
  void end_by(const boost::system::error_code& ec);
  // An operation that failed by a memory bound frees what it gathered and gives its share of
  // the process's bound back at once (mutex_ held), so that the other answers under way do not
  // meet a bound that its leftovers still fill.
  static void drop_answer(Op& op);
  // Operation `it` fails by `error`, which is also the connection's error: its answer is
  // dropped, it completes and leaves the pending ones (mutex_ held).
  void fail_op(std::unordered_map<std::int32_t, std::shared_ptr<Op>>::iterator it, const Error& error,
               std::vector<Waiter>& wake);
  // Completes an operation (mutex_ held); its waiter is moved to `wake`.
  void complete(Op& op, std::optional<Error> error,
                std::vector<Waiter>& wake);
  // Records the connection's first failure (mutex_ held); from then on nothing more is sent.
  void record_failure(Error error);
  // Records the connection's first failure, fails every pending operation, closes the
  // transport. Runs on the strand.
  void fail_all_and_close(Error error);

  std::unique_ptr<Transport> transport_;
  const std::shared_ptr<AnswerBudget> budget_;
  std::shared_ptr<AnswerBudget::Share> share_;
  asio::any_io_executor strand_;  // a strand: the transport's own, or one made over it
  // What the reader waits on for room: cancelled on the strand when room comes back or the
  // connection ends.
  asio::steady_timer room_timer_;

  std::mutex mutex_;
  std::unordered_map<std::int32_t, std::shared_ptr<Op>> pending_;
  std::deque<std::string> outbox_;
  std::int32_t next_id_ = 1;
  std::optional<Error> failure_;  // set once: the connection is over
  bool closed_ = false;               // pending operations failed, transport closed
  bool failed_while_live_ = false;    // the failure came while handles still existed
  bool sent_change_ = false;          // an add, modify, delete or rename has been sent
  bool released_ = false;             // every handle is gone
  bool writer_wake_ = false;
  AnswerBudget::Charge delivered_;            // the shares of the answers delivered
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
