// Pieces the path tracer's sockets share: one non-blocking recvmsg with its control data, and the
// receive loop that reads first and waits only when nothing is queued.
//
// The loop is correct whatever thread runs the reactor: the wait it falls
// back to (readiness.hpp) re-checks the descriptor once armed, so a message
// queued between a read that found nothing and the wait ends the wait at
// once instead of sleeping until the deadline.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "control.hpp"
#include "readiness.hpp"
#include "trelvix/transport/traits.hpp"
#include "trelvix/core/types/metrics.hpp"

namespace trelvix::transport {

struct ReceivedMessage {
  std::size_t len = 0; // bytes written to the buffer
  SocketAddr from;     // the sender; for an error-queue message, the destination it is about
  ControlData control;
};

// One non-blocking recvmsg (`flags` adds e.g. MSG_ERRQUEUE); the errno on
// failure, EAGAIN when nothing waits.
std::expected<ReceivedMessage, int> receive_message(int fd, std::span<std::uint8_t> buffer, int flags);

// Reads and drops what is queued on the data queue, at most `cap`
// datagrams so a flood cannot hold the caller; a pending asynchronous
// error met on the way is consumed. Returns how many reads it took.
std::size_t discard_queued(int fd, std::size_t cap = 1024);

// Calls `try_once` (returning expected<optional<T>, Error>: a result, nothing
// yet, or a failure) until it gives a result or fails, waiting for
// readability in between; `Timeout` when `deadline` passes or `stop` is
// stopped first, carrying `timeout_ms` (by default what is left of the wait
// at the start).
template <class T, class TryOnce>
asio::awaitable<std::expected<T, core::Error>> receive_until(Descriptor& socket, Clock::time_point deadline,
                                                              core::RunningFlag* stop, TryOnce try_once,
                                                              std::optional<std::uint64_t> reported_ms = std::nullopt) {
  std::optional<asio::steady_timer> timer; // made only when a wait is needed
  const auto timeout_ms = reported_ms ? *reported_ms : core::whole_ms(deadline - Clock::now());
  for (;;) {
    if (Clock::now() >= deadline || (stop && !stop->is_running()))
      co_return std::unexpected(core::Error::timeout(timeout_ms));
    std::expected<std::optional<T>, core::Error> got = try_once();
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got) co_return std::move(**got);
    if (!timer) timer.emplace(socket.get_executor());
    auto wake = co_await wait_readable(socket, *timer, deadline, stop);
    if (!wake) co_return std::unexpected(std::move(wake.error()));
    if (*wake != Wake::Ready) co_return std::unexpected(core::Error::timeout(timeout_ms));
  }
}

} // namespace trelvix::transport
