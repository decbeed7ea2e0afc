/*
 * Suspends a coroutine until a time point or a stop, and tells the caller whether to carry on.
 */
#include "trelvix/core/runtime/pause.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace trelvix::core {

asio::awaitable<bool> pause_until(asio::steady_timer& timer, std::chrono::steady_clock::time_point until,
                                  RunningFlag& running) {
  if (!running.is_running()) co_return false;
  if (std::chrono::steady_clock::now() >= until) co_return true;
  timer.expires_at(until);
  (void)co_await timer.async_wait(
      asio::bind_cancellation_slot(running.slot(), asio::experimental::as_tuple(asio::use_awaitable)));
  // The wait's outcome is discarded, so the flag alone tells an expiry from a stop.
  co_return running.is_running();
}

} // namespace trelvix::core
