#pragma once
// Waiting for a task at most a given time. The task runs on the caller's executor beside a
// timer; when the time is up the task gets a terminal cancellation (the socket connect, TLS
// handshake or channel wait it is in ends at once) and the caller is answered without
// waiting for the task to wind down. Whatever the task still gives after that is dropped (a
// socket it opened is closed).
//
// The caller's executor must run one handler at a time (a request's strand, or a context run
// by one thread), so that the timer's cancellation never overlaps the task. No strand of its
// own is made: work on the blocking pool may hold the task's executor a moment longer than
// the task, and a strand outliving its io_context is not safe to let go of. A caller cancelled
// while it waits cancels the task in the same way, and is answered none.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace dorvane::ldap {

namespace asio = boost::asio;

namespace deadline_detail {

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}

template <class T>
struct Race {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr, std::optional<T>)>;

  explicit Race(const asio::any_io_executor& ex) : timer(ex), channel(ex, 1) {}

  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  Channel channel;                   // the first answer, the task's or the timer's
};

}  // namespace deadline_detail

// The task's value, or none when it has not finished within `timeout`. An exception of the
// task before the time is up is rethrown here.
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration timeout, asio::awaitable<T> task) {
  using Race = deadline_detail::Race<T>;
  // A caller cancelled already does not start the task.
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  if (caller.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex);

  auto on_expiry = [race](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the task came first
    race->cancel.emit(asio::cancellation_type::terminal);
    race->channel.try_send(asio::error::timed_out, std::exception_ptr(), std::optional<T>());
  };
  auto on_done = [race](std::exception_ptr e, std::optional<T> value) {
    race->timer.cancel();
    // After the timer came first nobody takes it: it goes with the race.
    race->channel.try_send(boost::system::error_code(), std::move(e), std::move(value));
  };
  race->timer.expires_after(timeout);
  race->timer.async_wait(std::move(on_expiry));
  auto wrapped = deadline_detail::as_optional(std::move(task));
  auto completion = asio::bind_cancellation_slot(race->cancel.slot(), std::move(on_done));
  asio::co_spawn(ex, std::move(wrapped), std::move(completion));

  auto [ec, error, value] = co_await race->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec && ec != asio::error::timed_out) {
    // The caller itself was cancelled (the one it works for has gone): the task ends now too,
    // and the socket it opened with it, rather than at its deadline.
    race->timer.cancel();
    race->cancel.emit(asio::cancellation_type::terminal);
  }
  if (ec) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::move(value);
}

}  // namespace dorvane::ldap
