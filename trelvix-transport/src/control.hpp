// Control data of received messages: the TTL or hop limit, the interface
// an IPv6 datagram arrived on (IPV6_PKTINFO), the kernel's
// software time stamp, and the extended error of an error-queue message
// (an ICMP error about one of our datagrams, or a transmit time stamp).
//
// Time stamps come from SO_TIMESTAMPING with software stamps only: a
// receive stamp with every datagram (SCM_TIMESTAMPING, ts[0]), and for
// every datagram sent, a transmit stamp taken by the driver and queued on
// the error queue (origin SO_EE_ORIGIN_TIMESTAMPING, no payload). Both are
// CLOCK_REALTIME. With SOF_TIMESTAMPING_OPT_ID each transmit stamp also
// carries a key (ee_data): the socket's count of datagrams sent, or the key
// a send asked for (SCM_TS_OPT_ID), which is what lets a batch of sends have
// its stamps read back together and matched to them.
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
  std::uint32_t stamp_key = 0;               // its key (SOF_TIMESTAMPING_OPT_ID)
};

ControlData parse_control(msghdr& msg);

// Room for every control message a probe's socket is asked for.
inline constexpr std::size_t kControlSpace = 512;

// What the kernel stamps on a socket.
enum class Stamping : std::uint8_t {
  None,    // nothing: the caller measures with the user-space clock
  Ordered, // receive and transmit stamps; transmit stamps queue in the order the datagrams left
  Keyed,   // the same, each transmit stamp with its key (SOF_TIMESTAMPING_OPT_ID)
};

// Asks for software receive and transmit stamps, keyed where the kernel
// knows keys.
Stamping enable_timestamps(int fd);

} // namespace trelvix::transport
