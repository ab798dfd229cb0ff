#pragma once
// Runs blocking work (bcrypt, name resolution, certificate probes) on a thread pool of its
// own, so that no io_context thread ever waits on it; the coroutine resumes on its executor.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace dorvane {

namespace asio = boost::asio;

// The process-wide pool for blocking work, created on first use.
asio::thread_pool& blocking_pool();

// Runs fn on the given pool and resumes the calling coroutine on its own executor.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_on(asio::thread_pool& pool, F fn) {
  using T = std::invoke_result_t<F>;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  std::exception_ptr error;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [&, handler = std::move(handler), work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<T>) {
              fn();
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = work.get_executor();
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  return run_on(blocking_pool(), std::move(fn));
}

}  // namespace dorvane
