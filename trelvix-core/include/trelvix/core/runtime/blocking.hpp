// Blocking calls (name look-ups) run on a small pool of worker threads and
// resume the awaiting coroutine on its own executor afterwards.
//
// The pool starts its first thread only when a job arrives, so a run that
// looks nothing up never creates a thread, and it never joins its threads:
// the process ends with _Exit while a look-up against a dead resolver may
// still be blocked. A thread that cannot be started (RLIMIT_NPROC) is an
// `Error`, never an abort.
//
// A wait bound to a running flag ends as soon as the flag is stopped: the
// job runs on and its result is dropped, since getaddrinfo cannot be
// interrupted. All completions are delivered on the awaiting executor, so
// the two ways to finish never race.
//
// Built from plain callbacks rather than a coroutine lambda: g++ 12
// mishandles closures copied into coroutine frames (a captured short string
// was freed twice), and a callback chain has no frame to get wrong.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "trelvix/core/error.hpp"
#include "trelvix/core/runtime/running_flag.hpp"

namespace trelvix::core {

// Queues `job` on the process-wide pool, starting a worker when none is
// idle (up to a small limit). Fails only when no worker exists and none can
// be started.
std::expected<void, Error> submit_blocking(std::function<void()> job);

// The text of a wait that a stop ended.
inline constexpr const char* kInterrupted = "Interrupted";

namespace detail {

template <class R, class Handler> struct BlockingCall {
  std::optional<Handler> handler;
  RunningFlag* stop = nullptr;

  void complete(std::expected<R, Error> result) {
    if (!handler) return; // the other way already finished
    Handler h = std::move(*handler);
    handler.reset();
    if (stop) stop->slot().clear();
    std::move(h)(std::move(result));
  }
};

} // namespace detail

// Runs `fn()` on the pool and returns its result. `Other("Interrupted")`
// when `stop` ended the wait first, `Other` with the exception's text when
// `fn` threw, or the pool's error when no thread could run the job. Not a
// coroutine itself, so the job is moved, never copied into a coroutine
// frame.
template <class F>
auto run_blocking(const asio::any_io_executor& ex, F fn, RunningFlag* stop = nullptr)
    -> asio::awaitable<std::expected<std::invoke_result_t<F&>, Error>> {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::expected<R, Error>)>(
      [ex, stop](auto handler, F job) {
        using Call = detail::BlockingCall<R, decltype(handler)>;
        auto call = std::make_shared<Call>();
        call->handler.emplace(std::move(handler));
        call->stop = stop;
        if (stop && stop->stop_requested()) {
          asio::post(ex, [call] { call->complete(std::unexpected(Error::other(kInterrupted))); });
          return;
        }
        // The work guard keeps the executor's context alive until the job
        // has handed its result back, also after an abandoned wait.
        auto submitted = submit_blocking([call, ex, work = asio::make_work_guard(ex), job = std::move(job)]() mutable {
          std::expected<R, Error> result = std::unexpected(Error::internal_failure());
          try {
            result = job();
          } catch (const std::exception& e) {
            result = std::unexpected(Error::other(e.what()));
          } catch (...) {
          }
          asio::post(ex, [call, result = std::move(result)]() mutable { call->complete(std::move(result)); });
          work.reset();
        });
        if (!submitted) {
          asio::post(ex, [call, error = std::move(submitted.error())]() mutable {
            call->complete(std::unexpected(std::move(error)));
          });
          return;
        }
        if (stop) {
          stop->slot().assign([call, ex](asio::cancellation_type) {
            // Completed through the executor, never from inside the emit.
            asio::post(ex, [call] { call->complete(std::unexpected(Error::other(kInterrupted))); });
          });
        }
      },
      asio::use_awaitable, std::move(fn));
}

} // namespace trelvix::core
