// Runs blocking calls (name look-ups) on a process-wide pool and resumes the
// awaiting coroutine on its own executor afterwards.
//
// Built from plain callbacks rather than a coroutine lambda: g++ 12
// mishandles closures copied into coroutine frames (a captured short string
// was freed twice), and a callback chain has no frame to get wrong.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace trelvix::core {

// The pool for blocking work, created on first use.
asio::thread_pool& blocking_pool();

// Runs `fn()` on the blocking pool and returns its result. An exception
// thrown by `fn` is rethrown in the caller. Not a coroutine itself, so a
// job built in the caller's co_await expression is moved, never copied into
// a coroutine frame.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_default_constructible_v<R>, "the error path hands back a default value");
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      [](auto handler, F job) {
        asio::post(blocking_pool(), [handler = std::move(handler), job = std::move(job)]() mutable {
          std::exception_ptr error;
          R value{};
          try {
            value = job();
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(handler);
          asio::dispatch(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
            std::move(handler)(error, std::move(value));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

} // namespace trelvix::core
