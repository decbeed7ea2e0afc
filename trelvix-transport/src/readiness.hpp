// Waiting on non-blocking sockets registered with the runtime: the pieces
// the ICMP and link-layer sockets share.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>

#include <sys/socket.h>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "error.hpp"

namespace trelvix::transport {

using Descriptor = asio::posix::stream_descriptor;

// Sends one datagram with one sendto, waiting for writability whenever the
// call would block; any other failure is `Io`.
asio::awaitable<std::expected<std::size_t, core::Error>> send_datagram(Descriptor& socket,
                                                                       std::span<const std::uint8_t> data,
                                                                       const sockaddr* to, socklen_t to_len);

// Waits for `what` readiness, bounded by `deadline` on `timer`: false only
// when the deadline came first. A true result may be a wake-up without data;
// callers read, and re-check the deadline before the next wait.
asio::awaitable<std::expected<bool, core::Error>> wait_until(Descriptor& socket, Descriptor::wait_type what,
                                                             asio::steady_timer& timer,
                                                             std::chrono::steady_clock::time_point deadline);

} // namespace trelvix::transport
