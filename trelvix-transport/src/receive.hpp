// The one receive of every socket: a stop ends it first; then whatever is
// queued is taken without waiting (the fast path, a plain read); only when
// nothing is does it wait, against one deadline computed by the caller,
// and read again. A wake-up without data (another reader was first) keeps
// that deadline. Also here: one non-blocking recvmsg with its control data.
//
// The loop is correct whatever thread runs the reactor: the wait it falls
// back to (readiness.hpp) re-checks the descriptor once armed, so a message
// queued between a read that found nothing and the wait ends the wait at
// once instead of sleeping until the deadline.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "control.hpp"
#include "readiness.hpp"
#include "trelvix/transport/traits.hpp"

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

// The loop: `try_once()` (expected<optional<T>, Error>: a datagram, nothing
// queued, or a failure) and `wait(time, stop)` (awaitable<expected<Wake,
// Error>>, wait_readable's shape) until a datagram, a failure, the deadline
// (with the reads it still allows) or a stop.
template <class T, class TryOnce, class Wait>
asio::awaitable<RecvOutcome<T>> receive_loop(TryOnce try_once, Wait wait, Deadline& deadline,
                                             core::RunningFlag* stop) {
  for (;;) {
    if (stop && !stop->is_running()) co_return Expired{};
    if (!deadline.may_read()) co_return Expired{};
    std::expected<std::optional<T>, core::Error> got = try_once();
    if (!got) {
      RecvOutcome<T> failed(std::move(got.error()));
      co_return failed;
    }
    if (*got) {
      RecvOutcome<T> received(std::move(**got));
      co_return received;
    }
    std::expected<Wake, core::Error> wake = co_await wait(deadline.at(), stop);
    if (!wake) {
      RecvOutcome<T> failed(std::move(wake.error()));
      co_return failed;
    }
    if (*wake != Wake::Ready) co_return Expired{};
  }
}

// The same over a registered descriptor, which the receive keeps open
// until it ends.
template <class T, class TryOnce>
asio::awaitable<RecvOutcome<T>> receive_on(std::shared_ptr<Descriptor> socket, TryOnce try_once,
                                           Deadline& deadline, core::RunningFlag* stop) {
  auto wait = [socket = std::move(socket)](Clock::time_point d, core::RunningFlag* s) {
    return wait_readable(*socket, d, s);
  };
  return receive_loop<T>(std::move(try_once), std::move(wait), deadline, stop);
}

} // namespace trelvix::transport
