// Non-blocking sockets registered with the runtime: the pieces every socket
// of the probes shares. Registration, the one send path (sendto first, wait
// for room only when it would block) and the waits.
//
// Receiving is "read first, wait only when nothing is queued" (receive.hpp).
// Asio registers descriptors edge-triggered, so an edge that fires between
// a read that found nothing and the wait being queued could wake nobody when
// another thread runs the reactor. Asio 1.22 happens to re-arm the
// descriptor when it queues a wait; rather than depend on that detail, a
// wait re-checks the descriptor (poll with no timeout) right after it has
// been armed and ends at once when something is already there. Correct
// whatever the thread count; the cost is one poll per real wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include <sys/socket.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "fd.hpp"
#include "trelvix/core/error.hpp"
#include "trelvix/core/runtime/running_flag.hpp"
#include "trelvix/transport/traits.hpp"

namespace trelvix::transport {

using Descriptor = asio::posix::stream_descriptor;
using Clock = std::chrono::steady_clock;

// Hands `fd` (non-blocking) to the reactor of `ex`. The descriptor object
// owns it from then on and closes it with its last holder: sockets share it
// so that an operation in flight keeps it open.
std::expected<std::shared_ptr<Descriptor>, core::Error> register_socket(const asio::any_io_executor& ex, UniqueFd fd);

// One sendto that never blocks (`to` null: the connected destination): the
// bytes sent, nothing when the socket would block, `Io` on any other
// failure.
std::expected<std::optional<std::size_t>, core::Error> try_send_to(int fd, std::span<const std::uint8_t> data,
                                                                   const sockaddr* to, socklen_t to_len);

// Until the descriptor has room for a datagram.
asio::awaitable<std::expected<void, core::Error>> wait_writable(Descriptor& socket);

// Waits for the descriptor to become readable (POLLIN or POLLERR), bounded
// by `deadline` and ended at once by `stop`; ends at once, without arming
// anything, when either has already come. A Ready wake may find nothing to
// read.
asio::awaitable<std::expected<Wake, core::Error>> wait_readable(Descriptor& socket, Clock::time_point deadline,
                                                                core::RunningFlag* stop);

// The one send loop: `try_send()` (expected<optional<size_t>, Error>) until
// it sends or fails, `wait()` (awaitable<expected<void, Error>>) for room
// in between.
template <class TrySend, class WaitWritable>
asio::awaitable<std::expected<std::size_t, core::Error>> send_loop(TrySend try_send, WaitWritable wait) {
  for (;;) {
    std::expected<std::optional<std::size_t>, core::Error> sent = try_send();
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if (*sent) co_return **sent;
    std::expected<void, core::Error> room = co_await wait();
    if (!room) co_return std::unexpected(std::move(room.error()));
  }
}

// The same over a registered descriptor, which the send keeps open until it
// ends.
template <class TrySend>
asio::awaitable<std::expected<std::size_t, core::Error>> send_on(std::shared_ptr<Descriptor> socket,
                                                                 TrySend try_send) {
  auto wait = [socket = std::move(socket)] { return wait_writable(*socket); };
  return send_loop(std::move(try_send), std::move(wait));
}

} // namespace trelvix::transport
