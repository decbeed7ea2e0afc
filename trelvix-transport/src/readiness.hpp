// Waiting on non-blocking sockets registered with the runtime: the pieces
// every socket of the probes shares.
//
// Receiving is "read first, wait only when nothing is queued". Asio
// registers descriptors edge-triggered, so an edge that fires between a
// read that found nothing and the wait being queued could wake nobody when
// another thread runs the reactor. Asio 1.22 happens to re-arm the
// descriptor when it queues a wait; rather than depend on that detail, a
// wait re-checks the descriptor (poll with no timeout) right after it has
// been armed and ends at once when something is already there. Correct
// whatever the thread count; the cost is one poll per real wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>

#include <sys/socket.h>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "trelvix/core/error.hpp"
#include "trelvix/core/runtime/running_flag.hpp"

namespace trelvix::transport {

using Descriptor = asio::posix::stream_descriptor;
using Clock = std::chrono::steady_clock;

// Sends one datagram with one sendto, waiting for writability whenever the
// call would block; any other failure is `Io`.
asio::awaitable<std::expected<std::size_t, core::Error>> send_datagram(Descriptor& socket,
                                                                       std::span<const std::uint8_t> data,
                                                                       const sockaddr* to, socklen_t to_len);

enum class Wake : std::uint8_t {
  Ready,    // something may be readable (data, or an error-queue message)
  Deadline, // the deadline came first
  Stopped,  // the running flag was stopped
};

// Waits for the descriptor to become readable (POLLIN or POLLERR), bounded
// by `deadline` on `timer` and ended at once by `stop`. A Ready wake may
// find nothing to read; callers read and wait again against the same
// deadline.
asio::awaitable<std::expected<Wake, core::Error>> wait_readable(Descriptor& socket, asio::steady_timer& timer,
                                                                Clock::time_point deadline,
                                                                core::RunningFlag* stop);

} // namespace trelvix::transport
