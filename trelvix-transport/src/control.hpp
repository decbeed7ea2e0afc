// Control data of received messages: the TTL or hop limit, the interface
// an IPv6 datagram arrived on (IPV6_PKTINFO), the kernel's
// software time stamp, and the extended error of an error-queue message
// (an ICMP error about one of our datagrams, or a transmit time stamp).
//
// Time stamps come from SO_TIMESTAMPING with software stamps only: a
// receive stamp with every datagram (SCM_TIMESTAMPING, ts[0]), and for
// every datagram sent, a transmit stamp taken by the driver and queued on
// the error queue (origin SO_EE_ORIGIN_TIMESTAMPING, no payload). Both are
// CLOCK_REALTIME.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "trelvix/transport/traits.hpp"

namespace trelvix::transport {

struct ControlData {
  std::optional<std::uint8_t> ttl;
  std::optional<int> ifindex; // IPv6: the interface it arrived on
  std::optional<std::chrono::system_clock::time_point> stamp;
  std::optional<QueuedIcmpError> icmp_error; // error queue: an ICMP error
  bool transmit_stamp = false;               // error queue: `stamp` is a transmit stamp
};

ControlData parse_control(msghdr& msg);

// Room for every control message a probe's socket is asked for.
inline constexpr std::size_t kControlSpace = 512;

// Asks for software receive and transmit stamps; false when the kernel
// refuses (the caller then measures with the user-space clock).
bool enable_timestamps(int fd);

} // namespace trelvix::transport
