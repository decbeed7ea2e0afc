// The asynchronous send/receive interface of the ICMP transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "types/events.hpp"

namespace trelvix::transport {

struct SocketAddr {
  core::IpAddr ip;
  // Stays 0 for ICMP, which has no ports.
  std::uint16_t port = 0;
};

struct RecvResult {
  std::size_t len = 0;
  SocketAddr from;
  // Empty when no TTL is known, which keeps that case apart from a TTL of 0.
  std::optional<std::uint8_t> ttl;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The span does not own its bytes and the awaitable starts only when awaited, so `message` must
  // stay valid until the send completes.
  virtual asio::awaitable<std::expected<std::size_t, core::Error>> send(std::span<const std::uint8_t> message,
                                                                        SocketAddr destination) = 0;
  virtual asio::awaitable<std::expected<RecvResult, core::Error>> recv(std::span<std::uint8_t> buffer,
                                                                       std::chrono::nanoseconds timeout) = 0;
};

} // namespace trelvix::transport
