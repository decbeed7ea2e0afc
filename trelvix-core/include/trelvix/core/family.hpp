// What differs between IPv4 and IPv6, in one table per family: the ICMP
// message numbers, the header sizes and limits, the codecs that differ, and
// the socket options that set and report the hop limit, errors and MTU.
// Probes and sockets are written once over an `IpFamily` and read their
// family's numbers from it; nothing else asks which family it has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <netinet/in.h>

#include "trelvix/core/error.hpp"
#include "trelvix/core/protocol/icmp.hpp"
#include "trelvix/core/protocol/icmpv6.hpp"
#include "trelvix/core/protocol/ip.hpp"
#include "trelvix/core/types/events.hpp"

namespace trelvix::core {

struct IpFamily {
  int number;        // 4 or 6, as texts name the family
  std::size_t index; // its place in kIpFamilies

  // The wire.
  std::uint8_t icmp_protocol;          // IP protocol / next header of its ICMP
  std::uint8_t echo_request;
  std::uint8_t echo_reply;
  std::uint8_t destination_unreachable;
  std::uint8_t port_unreachable;       // its code
  // The errors that can be about a datagram we sent.
  std::array<std::uint8_t, 4> error_types;
  std::size_t ip_header_len;           // without options
  std::size_t max_ip_header_len;       // with the most options
  // Data bytes of the largest echo request: 65535 - 20 - 8 over IPv4,
  // 65535 - 8 over IPv6, whose payload length leaves out its own header.
  std::uint64_t max_echo_payload;
  std::uint32_t min_mtu;               // every link carries this much
  // A next-hop MTU below min_mtu: IPv6 nodes use the minimum (RFC 8201),
  // an IPv4 figure that small (old routers send 0) says nothing.
  bool raises_small_mtu;
  // Whether the kernel verifies the ICMP checksum of what a raw socket
  // delivers (ICMPv6 only), and whether such a socket delivers the IP
  // header in front of the message (IPv4 only).
  bool raw_checksum_checked;
  bool raw_delivers_ip_header;
  // Where the ICMP errors about a UDP socket's datagrams are read: on that
  // socket's error queue, the kernel having matched them to it (IPv6), or
  // on a raw ICMP socket, whose quotes carry the IP identification that
  // tells probes apart (IPv4; the error queue then holds copies of the sent
  // datagrams).
  bool udp_errors_queued;

  // Codecs.
  // The header of a message an ICMP socket delivered without an IP header,
  // its checksum verified where the kernel left that to us.
  std::expected<IcmpHeader, Error> (*received_header)(std::span<const std::uint8_t> message);
  void (*write_echo_request)(std::span<std::uint8_t> message, std::uint16_t identifier, std::uint16_t sequence);
  std::optional<IcmpErrorMessage> (*decode_error)(std::span<const std::uint8_t> message);
  std::optional<IpHeader> (*decode_ip_header)(std::span<const std::uint8_t> data);
  std::string (*describe_error)(std::uint8_t type, std::uint8_t code, std::uint32_t rest);

  // Sockets.
  int domain;              // AF_INET / AF_INET6
  int socket_protocol;     // of its ICMP socket
  int option_level;        // level of the options below
  int hop_limit_option;    // outgoing TTL / hop limit
  int receive_hop_limit;   // the hop limit of each datagram received
  int receive_errors;      // ICMP errors into the error queue
  int mtu_option;          // the route MTU of a connected socket
  int mtu_discover_option; // path-MTU discovery mode
  int mtu_discover_probe;  // the mode that sends at any size, DF set

  constexpr std::size_t icmp_headers() const { return ip_header_len + IcmpHeader::kSize; }
  constexpr std::size_t udp_headers() const { return ip_header_len + kUdpHeaderLen; }
  constexpr bool operator==(const IpFamily& other) const { return number == other.number; }
};

inline constexpr IpFamily kIpv4{
    .number = 4,
    .index = 0,
    .icmp_protocol = kProtoIcmp,
    .echo_request = icmpv4::kEchoRequest,
    .echo_reply = icmpv4::kEchoReply,
    .destination_unreachable = icmpv4::kDestinationUnreachable,
    .port_unreachable = icmpv4::kPortUnreachable,
    .error_types = {icmpv4::kDestinationUnreachable, icmpv4::kSourceQuench, icmpv4::kTimeExceeded,
                    icmpv4::kParameterProblem},
    .ip_header_len = 20,
    .max_ip_header_len = 60,
    .max_echo_payload = 65507,
    .min_mtu = 68, // RFC 791
    .raises_small_mtu = false,
    .raw_checksum_checked = false,
    .raw_delivers_ip_header = true,
    .udp_errors_queued = false,
    .received_header = &IcmpEchoPacket::verified_header,
    .write_echo_request = &IcmpEchoPacket::write_request,
    .decode_error = &decode_icmp_error,
    .decode_ip_header = &decode_ipv4_header,
    .describe_error = &describe_icmp_error,
    .domain = AF_INET,
    .socket_protocol = IPPROTO_ICMP,
    .option_level = IPPROTO_IP,
    .hop_limit_option = IP_TTL,
    .receive_hop_limit = IP_RECVTTL,
    .receive_errors = IP_RECVERR,
    .mtu_option = IP_MTU,
    .mtu_discover_option = IP_MTU_DISCOVER,
    .mtu_discover_probe = IP_PMTUDISC_PROBE,
};

inline constexpr IpFamily kIpv6{
    .number = 6,
    .index = 1,
    .icmp_protocol = kProtoIcmpv6,
    .echo_request = icmpv6::kEchoRequest,
    .echo_reply = icmpv6::kEchoReply,
    .destination_unreachable = icmpv6::kDestinationUnreachable,
    .port_unreachable = icmpv6::kPortUnreachable,
    .error_types = {icmpv6::kDestinationUnreachable, icmpv6::kPacketTooBig, icmpv6::kTimeExceeded,
                    icmpv6::kParameterProblem},
    .ip_header_len = kIpv6HeaderLen,
    .max_ip_header_len = kIpv6HeaderLen, // extension headers are not walked
    .max_echo_payload = 65527,
    .min_mtu = 1280, // RFC 8200
    .raises_small_mtu = true,
    .raw_checksum_checked = true,
    .raw_delivers_ip_header = false,
    .udp_errors_queued = true,
    .received_header = &Icmpv6EchoPacket::header,
    .write_echo_request = &Icmpv6EchoPacket::write_request,
    .decode_error = &decode_icmpv6_error,
    .decode_ip_header = &decode_ipv6_header,
    .describe_error = &describe_icmpv6_error,
    .domain = AF_INET6,
    .socket_protocol = IPPROTO_ICMPV6,
    .option_level = IPPROTO_IPV6,
    .hop_limit_option = IPV6_UNICAST_HOPS,
    .receive_hop_limit = IPV6_RECVHOPLIMIT,
    .receive_errors = IPV6_RECVERR,
    .mtu_option = IPV6_MTU,
    .mtu_discover_option = IPV6_MTU_DISCOVER,
    .mtu_discover_probe = IPV6_PMTUDISC_PROBE,
};

inline constexpr std::array<const IpFamily*, 2> kIpFamilies{&kIpv4, &kIpv6};

inline const IpFamily& family_of(const IpAddr& address) { return address.is_v6() ? kIpv6 : kIpv4; }

// The same host, whatever zone either side names: errors quote no scope.
inline bool same_host(const IpAddr& a, const IpAddr& b) {
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return a == b;
}

} // namespace trelvix::core
