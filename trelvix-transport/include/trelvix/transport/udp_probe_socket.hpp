// The path tracer's probe socket: a connected UDP socket that sends probes
// with a chosen TTL (hop limit) in path-MTU probe mode (DF set, sizes bounded
// by the local device only, the route's MTU readable back), and whose error
// queue holds what the kernel has to say about them.
//
// The error queue carries two kinds of message:
//   - transmit stamps, one per datagram as it is queued to the device
//     (SOF_TIMESTAMPING_TX_SCHED, CLOCK_REALTIME). On IPv4 each comes with a
//     copy of the datagram (link header first), whose IPv4 identification is
//     the only field an ICMP error quotes that tells two probes apart. On
//     IPv6 they carry no data (OPT_TSONLY): the probe's payload tells probes
//     apart there, and stamps without data are open to every user.
//   - on IPv6 only (IPV6_RECVERR), the ICMPv6 errors about our probes,
//     matched to this socket by the kernel from the quoted addresses and
//     ports: type, code and MTU, who sent it, its hop limit
//     (IPV6_RECVHOPLIMIT) and receive stamp, and as the data the quoted UDP
//     payload as far as the error held it. IPv4 answers come through the raw
//     ICMP socket instead (icmp_error_socket.hpp), which also sees routers
//     that quote no more than the UDP header.
//
// Sending and receiving are the transport's one path: read first, wait
// only when nothing is queued; the wait re-checks the descriptor once armed
// (readiness.hpp), so an error that is queued between a read that found
// nothing and the wait is not missed, whatever thread runs the reactor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "trelvix/core/error.hpp"
#include "trelvix/core/family.hpp"
#include "trelvix/core/runtime/running_flag.hpp"
#include "trelvix/transport/traits.hpp"

namespace trelvix::transport {

// One message of the probe socket's error queue.
struct ErrorQueueMessage {
  // Bytes written to the buffer: the copy of a sent datagram, or the UDP
  // payload an ICMP error quoted.
  std::size_t len = 0;
  // The destination (address and port) of the datagram it is about.
  SocketAddr about;
  std::optional<QueuedIcmpError> icmp_error; // an ICMP(v6) error about a probe
  bool transmit_stamp = false;               // a transmit stamp (with the copy on IPv4)
  std::optional<std::uint8_t> hop_limit;     // of the ICMPv6 error as it arrived
  // The transmit stamp, or the ICMP error's receive stamp (CLOCK_REALTIME).
  std::optional<std::chrono::system_clock::time_point> stamp;
};

class UdpProbeSocket {
 public:
  // A socket of the family bound to an ephemeral port. Fails with
  // PermissionDenied or SocketCreation when the socket cannot be made (no
  // IPv6 in the kernel, say).
  static std::expected<UdpProbeSocket, core::Error> open(const asio::any_io_executor& ex,
                                                       const core::IpFamily& family);

  const core::IpFamily& family() const { return *family_; }
  std::uint16_t local_port() const { return local_port_; }
  int native_handle() const;
  // Whether the kernel agreed to stamp (and on IPv4 copy) sent datagrams.
  bool transmit_stamps() const { return stamps_; }

  // Fixes the destination; a destination without a route fails here.
  std::expected<void, core::Error> connect(const core::IpAddr& destination, std::uint16_t port);
  // TTL (hop limit) of the following probes.
  std::expected<void, core::Error> set_hop_limit(std::uint8_t hops);
  // The MTU of the route to the destination, learned MTUs included.
  std::optional<std::uint32_t> route_mtu() const;

  // Sends one datagram to the connected destination, waiting only for write
  // readiness. A pending error left by an ICMP error is cleared first, so it
  // cannot fail this send. A refusal keeps its errno (EMSGSIZE: larger than
  // the device allows).
  asio::awaitable<std::expected<std::size_t, core::Error>> send(std::span<const std::uint8_t> datagram);

  // One error-queue message if one is queued (cut to the buffer); `Io` on a
  // read failure.
  std::expected<std::optional<ErrorQueueMessage>, core::Error> try_read_error(std::span<std::uint8_t> buffer);
  // The next error-queue message: one already queued at once, else the
  // first before `deadline` or a stop of `stop`. Datagrams arriving on the
  // data queue (a destination that answers the probe) are dropped on the
  // way.
  asio::awaitable<RecvOutcome<ErrorQueueMessage>> recv_error(std::span<std::uint8_t> buffer, Deadline& deadline,
                                                             core::RunningFlag* stop);
  // Drops everything queued, error queue and data alike; the count is capped
  // so a flood cannot hold the caller. Returns how many were dropped.
  std::size_t discard_pending();

 private:
  UdpProbeSocket(std::shared_ptr<asio::posix::stream_descriptor> socket, const core::IpFamily& family,
                 std::uint16_t local_port, bool stamps)
      : socket_(std::move(socket)), family_(&family), local_port_(local_port), stamps_(stamps) {}

  std::size_t discard_data();

  // Shared so that operations in flight keep the descriptor open.
  std::shared_ptr<asio::posix::stream_descriptor> socket_;
  const core::IpFamily* family_;
  std::uint16_t local_port_ = 0;
  bool stamps_ = false;
};

} // namespace trelvix::transport
