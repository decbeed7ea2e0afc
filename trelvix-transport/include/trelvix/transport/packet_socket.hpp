// The link-layer window of arping: an AF_PACKET datagram socket bound to one
// interface and to the ARP EtherType (0x0806). The kernel adds and strips
// the Ethernet header, so the socket moves bare ARP messages and reports the
// frame's link-layer source beside them.
//
// The interface queries (index, hardware address, IPv4 address) use the
// classic ifreq ioctls on a short-lived AF_INET datagram socket (all of an
// interface's IPv4 addresses come from getifaddrs instead). The ifreq
// is handled as its 40-byte image: name in bytes 0-15 (NUL-terminated), and
// a union read per request at fixed offsets.
//
// The packet socket is non-blocking and waited on through the executor's
// reactor; its send and receive are the transport's one path: a read or
// write is tried first and waited for only when it would block. A socket bound to one EtherType sees no frames this host sends, so
// our own broadcasts never come back to it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "trelvix/core/error.hpp"
#include "trelvix/core/protocol/arp.hpp"
#include "trelvix/core/runtime/running_flag.hpp"
#include "trelvix/transport/traits.hpp"

namespace trelvix::transport {

inline constexpr unsigned long kSiocgifindex = 0x8933;
inline constexpr unsigned long kSiocgifhwaddr = 0x8927;
inline constexpr unsigned long kSiocgifaddr = 0x8915;
inline constexpr std::uint16_t kEtherTypeArp = 0x0806;

using IfReq = std::array<std::uint8_t, 40>;

// Issues one interface ioctl and returns the whole answer. Errors: `Io`
// (query socket), `Config` "Interface name too long: {name}" (16 bytes or
// more) and `Config` "ioctl request {0x....} failed for '{name}': {error}".
std::expected<IfReq, core::Error> ioctl_ifreq(std::string_view interface, unsigned long request);

std::expected<int, core::Error> get_interface_index(std::string_view interface);
// Whatever six bytes the kernel returns; not checked for being Ethernet.
std::expected<core::MacAddr, core::Error> get_interface_mac(std::string_view interface);
std::expected<asio::ip::address_v4, core::Error> get_interface_ipv4(std::string_view interface);
// Whether `address` is one of the IPv4 addresses assigned to `interface`
// (labelled aliases such as "eth0:1" included); false when the interface
// does not exist or the addresses cannot be listed.
bool interface_has_ipv4(std::string_view interface, asio::ip::address_v4 address);

// One received frame: the ARP payload length as delivered (fill included,
// Ethernet header excluded) and the frame's link-layer source.
struct ArpFrame {
  std::size_t len = 0;
  core::MacAddr from;
  std::uint8_t packet_type = 0; // PACKET_HOST, PACKET_BROADCAST, PACKET_OTHERHOST, ...
};

class PacketSocket {
 public:
  // Index lookup first (so a missing interface is an ioctl error even for
  // an unprivileged user), then socket, bind, registration with `ex`.
  static std::expected<PacketSocket, core::Error> new_arp(const asio::any_io_executor& ex, std::string_view interface);

  // One ARP message in a frame to `destination` on the bound interface.
  asio::awaitable<std::expected<std::size_t, core::Error>> send_arp(std::span<const std::uint8_t> data,
                                                                    core::MacAddr destination);
  // One ARP frame, its payload (cut to the buffer) in `buffer`: one already
  // queued at once, else the first to arrive before `deadline` or a stop of
  // `stop` (a wake-up without a frame keeps the deadline).
  asio::awaitable<RecvOutcome<ArpFrame>> recv_arp(std::span<std::uint8_t> buffer,
                                                  Deadline& deadline, core::RunningFlag* stop);

  int ifindex() const { return ifindex_; }
  int native_handle() const;

 private:
  PacketSocket(std::shared_ptr<asio::posix::stream_descriptor> socket, int ifindex)
      : socket_(std::move(socket)), ifindex_(ifindex) {}

  // Shared so that an operation in flight keeps the descriptor open.
  std::shared_ptr<asio::posix::stream_descriptor> socket_;
  int ifindex_ = 0;
};

} // namespace trelvix::transport
