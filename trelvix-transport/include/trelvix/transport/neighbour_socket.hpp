// arping's IPv6 window on one link: a raw ICMPv6 socket bound to one
// interface, through which neighbour solicitations go out and neighbour
// advertisements come in.
//
// Solicitations are written whole, IPv6 header first (IPV6_HDRINCL): a
// duplicate-address probe must leave from the unspecified address, which
// the kernel would otherwise replace with one of the interface's, and the
// hop limit must be 255 whatever the socket's defaults say. The kernel
// routes the datagram by its destination out of the bound interface and
// maps the multicast group to its Ethernet address; it neither fills in
// nor checks anything of ours, so the checksum is the caller's.
//
// Received, the kernel has checked the ICMPv6 checksum and strips the IPv6
// header; what it dropped (the hop limit, the arrival interface) comes
// back as control data. ICMP6_FILTER lets only neighbour advertisements
// through, so the rest of the link's ICMPv6 costs no wake-up.
//
// Needs CAP_NET_RAW. Sending and receiving are the transport's one path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "trelvix/core/error.hpp"
#include "trelvix/core/runtime/running_flag.hpp"
#include "trelvix/transport/traits.hpp"

namespace trelvix::transport {

// One received ICMPv6 message (the IPv6 header stripped) and what the
// kernel says of the datagram that carried it.
struct NeighbourMessage {
  std::size_t len = 0;
  SocketAddr from;
  std::optional<std::uint8_t> hop_limit;
  std::optional<int> ifindex; // the interface it arrived on
};

class NeighbourSocket {
 public:
  // Index look-up first (a missing interface is an ioctl error, as for the
  // ARP socket), then the socket and its options, then registration.
  // `PermissionDenied` without CAP_NET_RAW.
  static std::expected<NeighbourSocket, core::Error> open(const asio::any_io_executor& ex,
                                                          std::string_view interface);

  // One datagram, IPv6 header first, to `destination` (its header's
  // destination) out of the bound interface.
  asio::awaitable<std::expected<std::size_t, core::Error>> send(std::span<const std::uint8_t> datagram,
                                                                const asio::ip::address_v6& destination);
  // One neighbour advertisement (cut to the buffer): one already queued at
  // once, else the first before `deadline` or a stop of `stop`.
  asio::awaitable<RecvOutcome<NeighbourMessage>> recv(std::span<std::uint8_t> buffer, Deadline& deadline,
                                                      core::RunningFlag* stop);

  int ifindex() const { return ifindex_; }
  int native_handle() const;

 private:
  NeighbourSocket(std::shared_ptr<asio::posix::stream_descriptor> socket, int ifindex)
      : socket_(std::move(socket)), ifindex_(ifindex) {}

  std::shared_ptr<asio::posix::stream_descriptor> socket_;
  int ifindex_ = 0;
};

// The IPv6 addresses assigned to `interface`, link-local ones with the
// interface as their scope id; empty when it has none, does not exist, or
// the addresses cannot be listed.
std::vector<asio::ip::address_v6> interface_ipv6_addresses(std::string_view interface);

} // namespace trelvix::transport
