// The path tracer's IPv4 answer reader: a raw ICMP socket that the kernel
// lets see only destination unreachable (3) and time exceeded (11), each
// delivered with its IPv4 header first, with the kernel's receive stamp.
// The probe picks out the answers about its own datagrams from what the
// quote says (IPv4 header and the first eight bytes of UDP, all RFC 792
// asks routers to quote).
//
// Needs CAP_NET_RAW. Receiving is the transport's one path: read first,
// wait only when nothing is queued, with the re-checking wait of
// readiness.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "trelvix/core/error.hpp"
#include "trelvix/core/runtime/running_flag.hpp"
#include "trelvix/transport/traits.hpp"

namespace trelvix::transport {

class IcmpErrorSocket {
 public:
  // PermissionDenied (`Error::icmp_error_socket_permission`) without
  // CAP_NET_RAW.
  static std::expected<IcmpErrorSocket, core::Error> open(const asio::any_io_executor& ex);

  int native_handle() const;

  // One datagram (IPv4 header first, cut to the buffer): one already
  // queued at once, else the first before `deadline` or a stop of `stop`.
  asio::awaitable<RecvOutcome<RecvResult>> recv(std::span<std::uint8_t> buffer, Deadline& deadline,
                                                core::RunningFlag* stop);
  // Drops everything queued (capped); returns how many were dropped.
  std::size_t discard_pending();

 private:
  explicit IcmpErrorSocket(std::shared_ptr<asio::posix::stream_descriptor> socket) : socket_(std::move(socket)) {}

  std::shared_ptr<asio::posix::stream_descriptor> socket_;
};

} // namespace trelvix::transport
