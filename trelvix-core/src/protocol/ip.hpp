// The IP header in front of what a raw socket delivers, and the ICMP error
// messages that quote our own datagrams. Bounds-checked, no I/O.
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
// An ICMP error (destination unreachable 3, source quench 4, time exceeded
// 11, parameter problem 12) is an 8-byte header whose last four bytes hold
// the next-hop MTU (fragmentation needed) or the pointer (parameter
// problem), followed by the offending datagram's IP header and at least its
// first eight payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "types/events.hpp"

namespace trelvix::core {

struct IpHeader {
  std::size_t header_len = 0; // where the payload starts
  std::uint8_t protocol = 0;
  std::uint8_t ttl = 0;
  std::uint16_t id = 0;
  IpAddr source;
  IpAddr destination;
};

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoUdp = 17;

// The IPv4 header at the start of `data`, or nothing.
std::optional<IpHeader> decode_ipv4_header(std::span<const std::uint8_t> data);

struct IcmpErrorMessage {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint32_t rest = 0;              // bytes 4-7: next-hop MTU in the low 16 bits for 3/4
  std::span<const std::uint8_t> quoted; // the offending datagram as quoted
};

// `message` (an ICMP message, no IP header in front) when it is an ICMPv4
// error with room for a quoted header, else nothing. The checksum is not
// verified: the kernel has done so for raw sockets.
std::optional<IcmpErrorMessage> decode_icmp_error(std::span<const std::uint8_t> message);

// The usual wording of an ICMPv4 error, e.g. "Time to live exceeded",
// "Destination Host Unreachable", "Frag needed and DF set (mtu = 1400)".
std::string describe_icmp_error(std::uint8_t type, std::uint8_t code, std::uint32_t rest);

} // namespace trelvix::core
