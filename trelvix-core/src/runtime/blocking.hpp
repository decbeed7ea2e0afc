// Runs blocking calls (name look-ups) on a process-wide pool and resumes the
// awaiting coroutine on its own executor afterwards.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace trelvix::core {

// The pool for blocking work, created on first use.
asio::thread_pool& blocking_pool();

// Runs `fn()` on the blocking pool and returns its result. An exception
// thrown by `fn` is rethrown in the caller.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  // The completion resumes this coroutine on its own executor.
  co_return co_await asio::co_spawn(
      blocking_pool(),
      [fn = std::move(fn)]() mutable -> asio::awaitable<std::invoke_result_t<F&>> { co_return fn(); },
      asio::use_awaitable);
}

} // namespace trelvix::core
