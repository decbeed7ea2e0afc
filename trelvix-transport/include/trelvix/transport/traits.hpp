// The asynchronous send/receive interface of the ICMP transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "trelvix/core/error.hpp"
#include "trelvix/core/runtime/running_flag.hpp"
#include "trelvix/core/types/events.hpp"
#include "trelvix/transport/address.hpp"

namespace trelvix::transport {

// An ICMP error the kernel queued about one of our own datagrams (the
// socket's error queue, IP_RECVERR): what was wrong and who said so. The
// buffer then holds what the kernel kept of the datagram it was about.
struct QueuedIcmpError {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint32_t info = 0; // next-hop MTU for "fragmentation needed"
  std::optional<core::IpAddr> offender;
};

struct RecvResult {
  std::size_t len = 0;
  SocketAddr from;
  std::optional<std::uint8_t> ttl;
  // Set when this came from the error queue instead of the data queue.
  std::optional<QueuedIcmpError> icmp_error;
  // The kernel's receive stamp (CLOCK_REALTIME), when it gave one.
  std::optional<std::chrono::system_clock::time_point> stamp;
};

class Transport {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  virtual ~Transport() = default;

  // The fast paths, without a coroutine: a send that does not wait, and a
  // datagram that is already queued. Nothing when the caller must fall back
  // to the awaitable form (the socket would block).
  virtual std::expected<std::optional<std::size_t>, core::Error> try_send(std::span<const std::uint8_t>, SocketAddr) {
    return std::optional<std::size_t>();
  }
  virtual std::expected<std::optional<RecvResult>, core::Error> try_recv(std::span<std::uint8_t>) {
    return std::optional<RecvResult>();
  }

  virtual asio::awaitable<std::expected<std::size_t, core::Error>> send(std::span<const std::uint8_t> message,
                                                                        SocketAddr destination) = 0;
  // The kernel's transmit stamp (CLOCK_REALTIME) of the last datagram sent,
  // when it gave one.
  virtual std::optional<std::chrono::system_clock::time_point> send_stamp() { return std::nullopt; }
  // One datagram, or `Timeout` when `deadline` passes or `stop` is stopped
  // first (the probe tells the two apart by its flag).
  virtual asio::awaitable<std::expected<RecvResult, core::Error>> recv(std::span<std::uint8_t> buffer,
                                                                       Deadline deadline,
                                                                       core::RunningFlag* stop) = 0;
};

} // namespace trelvix::transport
