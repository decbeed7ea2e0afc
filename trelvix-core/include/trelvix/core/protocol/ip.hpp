// The IP headers in front of what a raw socket delivers or an ICMP error
// quotes, the UDP header, and ICMPv4 as a raw socket delivers it. The ICMP
// messages themselves are icmp.hpp's (ICMPv4) and icmpv6.hpp's.
// Bounds-checked, no I/O.
//
// IPv4 header (RFC 791), as far as it is read here:
//
//   0      1      2      4        6       8     9        10       12     16     20
//   +------+------+------+--------+-------+-----+--------+--------+------+------+---------
//   |ver/IHL| tos | total length  | ident | frag | ttl | proto | cksum  | src  | dst  | options
//
// The header is IHL * 4 bytes (20 to 60); anything shorter, a version other
// than 4 or an IHL below 5 is not a header. The total-length field is not
// trusted for bounds: callers look only at the bytes they have.
//
// IPv6 header (RFC 8200): version 6 in the top four bits, payload length at
// 4, next header at 6, hop limit at 7, source at 8, destination at 24; 40
// bytes. Extension headers are not walked: our probes carry none, and a
// quote of one whose next header is not ours is not about our probe.
//
// A raw ICMPv4 socket gets each datagram before the kernel checks the ICMP
// checksum (it does check it for datagram ICMP sockets, and checks ICMPv6
// checksums for raw sockets too): what a raw ICMPv4 socket delivers goes
// through decode_raw_icmpv4, which passes nothing on whose checksum fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "trelvix/core/protocol/icmp.hpp"
#include "trelvix/core/types/events.hpp"

namespace trelvix::core {

struct IpHeader {
  std::size_t header_len = 0; // where the payload starts
  std::uint8_t protocol = 0;
  std::uint8_t ttl = 0;
  std::uint16_t id = 0;
  // The whole datagram's length as the header states it (IPv6: the payload
  // length plus the 40-byte header); not checked against the bytes at hand.
  std::uint32_t total_len = 0;
  IpAddr source;
  IpAddr destination;
};

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIcmpv6 = 58;
inline constexpr std::size_t kIpv6HeaderLen = 40;

// The IPv4 header at the start of `data`, or nothing.
std::optional<IpHeader> decode_ipv4_header(std::span<const std::uint8_t> data);
// The IPv6 header at the start of `data` (`protocol` is its next header,
// `ttl` its hop limit, `id` 0), or nothing.
std::optional<IpHeader> decode_ipv6_header(std::span<const std::uint8_t> data);

// A UDP header (RFC 768): ports and the length field, 8 bytes.
struct UdpHeader {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint16_t length = 0;
};
inline constexpr std::size_t kUdpHeaderLen = 8;

// The UDP header at the start of `data`, or nothing when fewer than 8 bytes.
std::optional<UdpHeader> decode_udp_header(std::span<const std::uint8_t> data);

// Writes a 40-byte IPv6 header (traffic class and flow label 0) over the
// start of `out`, which must have room for it.
void write_ipv6_header(std::span<std::uint8_t> out, std::uint16_t payload_len, std::uint8_t next_header,
                       std::uint8_t hop_limit, const asio::ip::address_v6& source,
                       const asio::ip::address_v6& destination);

// An ICMPv4 message as a raw socket delivers it: its IPv4 header, then
// the message, whose checksum holds.
struct RawIcmpv4 {
  IpHeader ip;
  IcmpHeader header;                      // the message's first 8 bytes
  std::span<const std::uint8_t> message; // from the ICMP type to the end of the datagram
};

// The IPv4 header and ICMP message of `datagram`, or nothing when it is no
// IPv4 datagram carrying ICMP, the message is shorter than its 8-byte
// header, or the message's checksum fails (a datagram cut by the read
// buffer fails it too).
std::optional<RawIcmpv4> decode_raw_icmpv4(std::span<const std::uint8_t> datagram);

} // namespace trelvix::core
