#include "ldap/driver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstring>
#include <exception>
#include <memory>
#include <system_error>

#include "log/logger.hpp"

namespace dorvane::ldap {

namespace {

constexpr std::int32_t kMaxMessageId = 2147483647;
// Each read asks for at least this much room, so that a large answer arrives in few reads.
constexpr std::size_t kReadChunk = 64 * 1024;
// Messages up to this size share the connection's standing read buffer.
constexpr std::size_t kStandingBuffer = 2 * kReadChunk;

// The bytes read from the transport and not yet decoded: whole messages and at most one
// partial message after them. Messages that fit share a standing buffer, so that one read
// brings many of them; a larger message gets a buffer of its own, of exactly its size, which
// is given back once the message has been taken out. A byte of a partial message is moved at
// most once before its message is complete, so the work stays linear in the bytes received.
class ReadBuffer {
 public:
  ReadBuffer() : data_(std::make_unique_for_overwrite<char[]>(kStandingBuffer)), capacity_(kStandingBuffer) {}

  std::string_view pending() const { return {data_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += n; }
  void filled(std::size_t n) { end_ += n; }

  // Room for the next read, never empty, laid out for the message at the front, whose size
  // is given once its header has arrived.
  asio::mutable_buffer room(std::optional<std::size_t> next_size) {
    const std::size_t pending = end_ - begin_;
    if (pending == 0) begin_ = end_ = 0;
    const std::size_t wanted = next_size && *next_size > kStandingBuffer ? *next_size : kStandingBuffer;
    if (capacity_ != wanted && (capacity_ < wanted || capacity_ > kStandingBuffer)) {
      auto fresh = std::make_unique_for_overwrite<char[]>(wanted);
      std::memcpy(fresh.get(), data_.get() + begin_, pending);
      data_ = std::move(fresh);
      capacity_ = wanted;
      begin_ = 0;
      end_ = pending;
    } else if (begin_ > 0 && capacity_ - end_ < kReadChunk) {
      std::memmove(data_.get(), data_.get() + begin_, pending);
      begin_ = 0;
      end_ = pending;
    }
    return asio::buffer(data_.get() + end_, capacity_ - end_);
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

template <class Handler>
struct ResumableHandler final : Resumable {
  ResumableHandler(Handler&& h, asio::cancellation_slot s) : handler(std::move(h)), slot(s) {}
  void resume() override {
    // Resumed on the waiter's own executor, where its cancellation is emitted: the wait is over.
    if (slot.is_connected()) slot.clear();
    std::move(handler)();
  }
  Handler handler;
  asio::cancellation_slot slot;  // the waiter's, where the driver listens while it waits
};

template <class Handler>
Waiter make_waiter(Handler&& h, asio::cancellation_slot slot = {}) {
  asio::any_io_executor ex = asio::get_associated_executor(h);
  using H = std::decay_t<Handler>;
  return Waiter{std::move(ex), std::make_unique<ResumableHandler<H>>(std::forward<Handler>(h), slot)};
}

// Resumes the coroutine through its own executor, never inline on the caller's stack.
void wake(Waiter&& w) {
  auto ex = std::move(w.executor);
  asio::post(ex, [h = std::move(w.handler)]() mutable { h->resume(); });
}

void wake_all(std::vector<Waiter>& waiters) {
  for (auto& w : waiters) {
    if (w) wake(std::move(w));
  }
}

Response::Kind response_kind_for(OpKind k) {
  switch (k) {
    case OpKind::Bind: return Response::Kind::Bind;
    case OpKind::Search: return Response::Kind::SearchDone;
    case OpKind::Add: return Response::Kind::Add;
    case OpKind::Modify: return Response::Kind::Modify;
    case OpKind::Del: return Response::Kind::Del;
    case OpKind::ModifyDn: return Response::Kind::ModifyDn;
  }
  return Response::Kind::Bind;
}

Error protocol_error(std::string what) { return client_error("LDAP protocol error: " + std::move(what)); }

// A transport failure: "I/O error: {description} (os error {n})" for an operating-system
// error; a server that simply closed the connection has no error number of its own.
Error io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return client_error("I/O error: the server closed the connection");
  return client_error("I/O error: " + io_error_text(ec));
}

// The executor the driver runs on: the transport's own when that is a strand already (a strand
// over it would only add a hand-over per completion), a new strand over it otherwise.
asio::any_io_executor driver_strand(asio::any_io_executor ex) {
  if (ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
      ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr)
    return ex;
  return asio::make_strand(std::move(ex));
}

}  // namespace

Driver::Driver(std::unique_ptr<Transport> transport, std::shared_ptr<AnswerBudget> budget,
               std::shared_ptr<AnswerBudget::Share> share)
    : transport_(std::move(transport)),
      budget_(std::move(budget)),
      share_(std::move(share)),
      strand_(driver_strand(transport_->executor())),
      room_timer_(strand_) {}

Driver::~Driver() = default;

void Driver::start() { asio::co_spawn(strand_, ldap_driver_task(shared_from_this()), asio::detached); }

void Driver::release() {
  std::vector<Waiter> wake;
  AnswerBudget::Charge delivered;  // given back once the lock is let go
  {
    std::lock_guard lk(mutex_);
    delivered = std::move(delivered_);
    released_ = true;
    if (writer_waiter_) wake.push_back(std::move(writer_waiter_));
    writer_wake_ = true;
  }
  // Closing on the strand makes any pending read or write end at once, even a write stuck on
  // a server that stopped reading.
  asio::post(strand_, [self = shared_from_this()] {
    self->transport_->close();
    self->room_timer_.cancel();
  });
  wake_all(wake);
}

void Driver::abandon() {
  Error error = client_error(std::string(kAbandonedText));
  {
    std::lock_guard lk(mutex_);
    if (sent_change_ || failure_) return;
    record_failure(error);
    failed_while_live_ = false;  // nothing went wrong with the server: no warning
  }
  asio::post(strand_, [self = shared_from_this(), error = std::move(error)]() mutable {
    self->fail_all_and_close(std::move(error));
  });
}

void Driver::abort(Error error) {
  {
    std::lock_guard lk(mutex_);
    record_failure(error);
  }
  asio::post(strand_, [self = shared_from_this(), error = std::move(error)]() mutable {
    self->fail_all_and_close(std::move(error));
  });
}

void Driver::drop_answer(Op& op) {
  op.answer = SearchResult{};
  op.bound.take_charge().give_back();
}

void Driver::complete(Op& op, std::optional<Error> error, std::vector<Waiter>& wake) {
  op.bound.stop_waiting();
  op.done = true;
  op.error = std::move(error);
  if (op.waiter) wake.push_back(std::move(op.waiter));
}

AnswerBudget::Charge Driver::take_delivered() {
  std::lock_guard lk(mutex_);
  return std::move(delivered_);
}

std::optional<std::string> Driver::failure_text() {
  std::lock_guard lk(mutex_);
  if (!failure_) return std::nullopt;
  return failure_->text;
}

void Driver::record_failure(Error error) {
  if (failure_) return;  // the first failure is the connection's
  failure_ = std::move(error);
  failed_while_live_ = !released_;
}

void Driver::fail_all_and_close(Error error) {
  std::vector<Waiter> wake;
  {
    std::lock_guard lk(mutex_);
    if (closed_) return;
    closed_ = true;
    record_failure(std::move(error));
    for (auto& [id, op] : pending_) {
      complete(*op,
               op->kind == OpKind::Search ? client_error("premature end of search stream")
                                          : client_error("result recv error: " + failure_->text),
               wake);
    }
    pending_.clear();
    outbox_.clear();
    if (writer_waiter_) wake.push_back(std::move(writer_waiter_));
    writer_wake_ = true;
  }
  transport_->close();
  room_timer_.cancel();
  wake_all(wake);
}

AnswerBudget::Verdict Driver::ask(std::optional<std::int32_t> id, AnswerBudget::Ask what) {
  if (id) {
    std::lock_guard lk(mutex_);
    if (auto it = pending_.find(*id); it != pending_.end()) {
      Op& op = *it->second;
      what.own_elsewhere = delivered_.bytes();
      what.search = op.kind == OpKind::Search;
      return op.bound.ask(what);
    }
  }
  what.may_wait = false;
  what.search = false;
  return AnswerBudget::Answer(budget_, share_).ask(what);
}

Driver::Step Driver::settle(std::optional<std::int32_t> id, AnswerBudget::Verdict verdict) {
  if (verdict.kind == AnswerBudget::Verdict::Kind::Wait) return Step{Step::Kind::Wait, verdict.until, std::nullopt};
  Error error = client_error(std::move(verdict.text));
  std::vector<Waiter> wake;
  {
    std::lock_guard lk(mutex_);
    if (auto it = id ? pending_.find(*id) : pending_.end(); it != pending_.end()) fail_op(it, error, wake);
  }
  wake_all(wake);
  return Step{Step::Kind::Fail, {}, std::move(error)};
}

void Driver::fail_op(std::unordered_map<std::int32_t, std::shared_ptr<Op>>::iterator it, const Error& error,
                     std::vector<Waiter>& wake) {
  Op& op = *it->second;
  drop_answer(op);
  record_failure(error);
  complete(op, error, wake);
  pending_.erase(it);
}

bool Driver::over() {
  std::lock_guard lk(mutex_);
  return released_ || failure_.has_value();
}

void Driver::end_by(const boost::system::error_code& ec) {
  if (!over()) fail_all_and_close(io_error(ec));
}

asio::awaitable<bool> Driver::wait_for_room(std::uint64_t seen, std::chrono::steady_clock::time_point until) {
  // Room comes back as the other answers are refused or dropped: each give-back in the budget
  // cancels the wait, on this strand, where the timer lives.
  AnswerBudget::Watch watch = budget_->watch_room([driver = weak_from_this()] {
    if (auto d = driver.lock()) asio::post(d->strand_, [d] { d->room_timer_.cancel(); });
  });
  if (over()) co_return false;
  // Room given back since the reader last looked is there already.
  if (budget_->room_given() != seen) co_return true;
  const auto left = until - budget_->now();
  if (left > std::chrono::steady_clock::duration::zero()) {
    room_timer_.expires_after(left);
    co_await room_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return !over();
}

Driver::Step Driver::dispatch(Response&& r, std::size_t bytes, std::chrono::steady_clock::duration decoding,
                              std::size_t cost) {
  const auto fail = [](Error error) { return Step{Step::Kind::Fail, {}, std::move(error)}; };
  if (r.id == 0) {
    if (r.kind == Response::Kind::Extended)
      return fail(client_error("the server sent a notice of disconnection: " + result_own_text(r.result)));
    return fail(protocol_error("unsolicited message other than a notice of disconnection"));
  }
  std::vector<Waiter> wake;
  std::optional<Error> bad;
  std::string done_line;
  {
    std::unique_lock lk(mutex_);
    auto it = pending_.find(r.id);
    if (it == pending_.end()) return fail(protocol_error(fmt::format("response to unknown message id {}", r.id)));
    Op& op = *it->second;
    bool final = false;
    const bool listed = op.kind == OpKind::Search &&
                        (r.kind == Response::Kind::SearchEntry || r.kind == Response::Kind::SearchReference);
    if (listed) {
      AnswerBudget::Verdict counted =
          op.bound.ask({.count = cost + memory_cost::kAnswerSlot, .own_elsewhere = delivered_.bytes()});
      if (!counted.fits()) {
        // A search past its bound fails with the bound's text, and the connection with it: the
        // rest of the answer is still on its way.
        lk.unlock();
        return settle(r.id, std::move(counted));
      }
    }
    op.answer_bytes += bytes;
    op.decoding += decoding;
    if (r.kind == Response::Kind::Intermediate) {
      // Intermediate responses carry nothing this client asked for.
    } else if (listed && r.kind == Response::Kind::SearchEntry) {
      op.answer.entries.push_back(std::move(r.entry));
    } else if (listed) {
      op.answer.references.push_back(std::move(r.references));
    } else if (r.kind == response_kind_for(op.kind)) {
      final = true;
    } else {
      bad = protocol_error(fmt::format("unexpected response type to message id {}", r.id));
    }
    if (final) {
      if (op.kind == OpKind::Search && log::enabled(kLogTarget, log::Level::Debug)) {
        using ms = std::chrono::duration<double, std::milli>;
        done_line = fmt::format("search answered: {} entries, {} bytes; {:.1f} ms from the request to the last answer, "
                                "{:.1f} ms of it decoding",
                                op.answer.entries.size(), op.answer_bytes,
                                ms(std::chrono::steady_clock::now() - op.queued).count(), ms(op.decoding).count());
      }
      op.answer.result = std::move(r.result);
      std::optional<Error> err;
      if (op.answer.result.rc != 0) err = result_error(op.answer.result);
      // A delivered answer keeps its share with the connection, as long as the caller keeps it.
      else delivered_.merge(op.bound.take_charge());
      complete(op, std::move(err), wake);
      pending_.erase(it);
    }
  }
  if (!done_line.empty()) log::write(kLogTarget, log::Level::Debug, done_line);
  wake_all(wake);
  if (bad) return fail(std::move(*bad));
  return Step{};
}

asio::awaitable<void> Driver::wait_for_work() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_lock lk(mutex_);
        if (writer_wake_) {
          writer_wake_ = false;
          lk.unlock();
          wake(make_waiter(std::move(handler)));
          return;
        }
        writer_waiter_ = make_waiter(std::move(handler));
      },
      asio::use_awaitable);
}

asio::awaitable<void> Driver::wait_done(Op* op) {
  // The initiation lambda captures by reference only: g++ 12 destroys a lambda temporary
  // inside a co_await expression twice, which would drop a captured shared_ptr's count once
  // too often. It runs before this frame suspends, so the reference is safe.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &op](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lk(mutex_);
        if (op->done) {
          lk.unlock();
          wake(make_waiter(std::move(handler)));
          return;
        }
        // A caller that gives up on the answer (its own caller has gone) abandons the connection.
        if (slot.is_connected()) {
          slot.assign([driver = weak_from_this()](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto d = driver.lock()) d->abandon();
          });
        }
        op->waiter = make_waiter(std::move(handler), slot);
      },
      asio::use_awaitable);
}

asio::awaitable<Result<SearchResult>> Driver::execute(OpKind kind, std::function<std::string(std::int32_t)> encode) {
  // A caller cancelled before it got here (its request's client went while it did other work)
  // has given up already: nothing more is sent on its behalf.
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  if (caller.cancelled() != asio::cancellation_type::none) abandon();
  auto op = std::make_shared<Op>(kind, budget_, share_);
  op->queued = std::chrono::steady_clock::now();
  std::optional<Error> refused;
  std::int32_t id = 0;
  {
    std::lock_guard lk(mutex_);
    if (failure_) {
      refused = client_error("op send error: " + failure_->text);
    } else {
      do {
        id = next_id_;
        next_id_ = next_id_ == kMaxMessageId ? 1 : next_id_ + 1;
      } while (pending_.count(id) != 0);
      pending_.emplace(id, op);
      if (kind != OpKind::Bind && kind != OpKind::Search) sent_change_ = true;
    }
  }
  if (refused) co_return std::move(*refused);

  std::string request = encode(id);
  std::vector<Waiter> wake;
  {
    std::lock_guard lk(mutex_);
    // A failure in the meantime has already completed the operation.
    if (!op->done) {
      outbox_.push_back(std::move(request));
      if (writer_waiter_) wake.push_back(std::move(writer_waiter_));
      else writer_wake_ = true;
    }
  }
  wake_all(wake);

  co_await wait_done(op.get());
  if (op->error) co_return std::move(*op->error);
  co_return std::move(op->answer);
}

asio::awaitable<void> Driver::write_loop() {
  for (;;) {
    co_await wait_for_work();
    std::deque<std::string> batch;
    {
      std::lock_guard lk(mutex_);
      if (released_ || failure_) co_return;
      batch.swap(outbox_);
    }
    for (auto& request : batch) {
      auto [ec, n] = co_await transport_->write_all(asio::buffer(request));
      if (ec) {
        end_by(ec);
        co_return;
      }
    }
  }
}

Driver::Step Driver::take_front(Front& front, std::string_view avail, std::size_t size) {
  // A message larger than the standing buffer is held raw beside its decoded form: its bytes
  // count against the answer it joins from the moment its id says which answer that is, so that
  // one past the bound is refused before the rest of it is waited for.
  const std::size_t held = size > kStandingBuffer ? size : 0;
  const std::size_t besides = held + memory_cost::kAnswerSlot;
  const std::optional<std::int32_t> id = peek_message_id(avail);
  if (size > avail.size()) {
    if (held != 0 && !front.admitted && id) {
      AnswerBudget::Verdict admitted = ask(id, {.besides = besides, .more_than = 0});
      if (!admitted.fits()) return settle(id, std::move(admitted));
      front.admitted = true;
    }
    return Step{Step::Kind::More};
  }
  while (!front.decoded) {
    AnswerBudget::Verdict room = ask(id, {.besides = besides, .more_than = front.short_room});
    if (!room.fits()) return settle(id, std::move(room));
    DecodeBudget budget(room.room);
    const auto t0 = std::chrono::steady_clock::now();
    auto resp = decode_response(avail.substr(0, size), budget);
    const auto decoding = std::chrono::steady_clock::now() - t0;
    if (resp) {
      front.decoded = Front::Decoded{std::move(*resp), budget.used(), decoding};
    } else if (budget.exceeded()) {
      front.short_room = room.room;  // asked again: more room than this, or a wait, or a refusal
    } else {
      return Step{Step::Kind::Fail, {}, client_error(resp.error())};
    }
  }
  Step step = dispatch(std::move(front.decoded->response), size, front.decoded->decoding, front.decoded->cost);
  if (step.kind != Step::Kind::Wait) front = Front{};
  return step;
}

asio::awaitable<void> Driver::read_loop() {
  ReadBuffer buf;
  Front front;
  for (;;) {
    std::optional<std::size_t> next;  // the size of the message at the front, once known
    for (;;) {
      std::string_view avail = buf.pending();
      auto size = message_size(avail);
      if (!size) {
        fail_all_and_close(client_error(size.error()));
        co_return;
      }
      next = *size;
      if (!next) break;
      // Read before the room is looked at: room given back after this wakes a wait at once.
      const std::uint64_t seen = budget_->room_given();
      Step step = take_front(front, avail, *next);
      if (step.kind == Step::Kind::More) break;
      if (step.kind == Step::Kind::Wait) {
        if (!co_await wait_for_room(seen, step.until)) co_return;
        continue;  // the message is still at the front
      }
      if (step.kind == Step::Kind::Fail) {
        fail_all_and_close(std::move(*step.error));
        co_return;
      }
      buf.consume(*next);
    }

    auto [ec, n] = co_await transport_->read_some(buf.room(next));
    if (!ec && n == 0) ec = asio::error::eof;
    if (ec) {
      end_by(ec);
      co_return;
    }
    buf.filled(n);
  }
}

asio::awaitable<void> ldap_driver_task(std::shared_ptr<Driver> driver) {
  asio::co_spawn(
      driver->strand_,
      [driver]() -> asio::awaitable<void> {
        try {
          co_await driver->write_loop();
        } catch (const std::exception& e) {
          driver->fail_all_and_close(client_error(fmt::format("internal error: {}", e.what())));
        }
      },
      asio::detached);
  try {
    co_await driver->read_loop();
  } catch (const std::exception& e) {
    driver->fail_all_and_close(client_error(fmt::format("internal error: {}", e.what())));
  }
  std::optional<std::string> warning;
  {
    std::lock_guard lk(driver->mutex_);
    if (driver->failure_ && driver->failed_while_live_) warning = driver->failure_->text;
  }
  if (warning) log::warn(kLogTarget, "LDAP connection error: {}", *warning);
}

}  // namespace dorvane::ldap
