// Decoding of the path tracer's answers; the sockets they come from live in
// trelvix-transport (icmp_error_socket, udp_probe_socket).
//
// IPv4: what the raw ICMP socket delivers (IPv4 header first):
//
//   0        h = header length
//   +--------+------+------+----------+--------------+------------------
//   | IPv4   | type | code | checksum | unused / MTU | quoted datagram:
//   | header |      |      |          | (h+6: MTU)   | IPv4 hdr + 8 bytes
//   +--------+------+------+----------+--------------+------------------
//
// Only time exceeded (11) and destination unreachable (3) are answers; the
// next-hop MTU of fragmentation needed (3/4) sits in the low half of the
// four bytes after the checksum. A quoted datagram is ours when it is a
// plain 20-byte IPv4 header carrying UDP from our local port to our
// destination; its identification tells which of our probes it was. The
// answer's own TTL measures the way back. The kernel does not check the
// ICMP checksum for a raw socket: a message whose checksum fails is no
// answer, so the datagram is read whole.
//
// IPv6: what the probe socket's error queue holds about one of our probes.
// The kernel has matched the quote to our socket by addresses and ports and
// hands over the ICMPv6 type, code and MTU, who sent it, the hop limit it
// arrived with, and the quoted UDP payload. ICMPv6 errors quote as much of
// the probe as fits in 1280 bytes, so the counter every probe carries at the
// start of its payload tells which probe an answer is about. Time exceeded
// (3), packet too big (2) and destination unreachable (1) are answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trelvix/transport/traits.hpp"
#include "trelvix/core/types/events.hpp"

namespace trelvix::probes::tracepath {

// The largest IPv4 datagram: routers quote up to 576 bytes as a rule, but
// a longer answer cut by the read would fail its checksum.
inline constexpr std::size_t kIcmpReadSize = 65535;

// One decoded answer, of either family.
struct IcmpResponse {
  // IPv4: the quoted IPv4 header and what follows it; IPv6: the quoted UDP
  // payload.
  std::vector<std::uint8_t> quoted;
  std::optional<std::uint32_t> mtu;   // next-hop MTU of fragmentation needed / packet too big
  core::IpAddr source;                // who sent it
  bool port_unreachable = false;      // destination unreachable: port (3/3, ICMPv6 1/4)
  std::uint8_t type = 0;              // ICMP or ICMPv6 type, as on the wire
  std::uint8_t code = 0;
  std::uint8_t ttl = 0;               // TTL or hop limit the answer arrived with (0: unknown)
  bool ipv6 = false;
  // The kernel's receive stamp (CLOCK_REALTIME), when it gave one.
  std::optional<std::chrono::system_clock::time_point> stamp;
};

// Destination unreachable with a code other than port unreachable (and, for
// IPv4, fragmentation needed) says nothing gets through past the sender.
bool ends_path(const IcmpResponse& response);
// Fragmentation needed (IPv4) or packet too big (IPv6): the probe was not
// forwarded.
bool is_too_big(const IcmpResponse& response);

// IPv4. Identification of the quoted datagram; call only for a quote
// is_our_response accepted.
std::uint16_t quoted_ip_id(const IcmpResponse& response);

// IPv4. Pure decode of one received datagram and its sender; nothing when
// it is not a usable time-exceeded or destination-unreachable message, or
// its checksum fails.
std::optional<IcmpResponse> decode_icmp_datagram(std::span<const std::uint8_t> datagram,
                                                 const core::IpAddr& sender);

// IPv4. True when the message quotes a probe of ours: a plain IPv4 header
// with protocol UDP, our local port as source and `destination` as target.
bool is_our_response(const IcmpResponse& response, std::uint16_t local_port, const core::IpAddr& destination);

// IPv6. The error the kernel queued about one of our probes, with the
// quoted payload and the hop limit it arrived with; nothing when it is not
// a usable answer (another type, no sender named).
std::optional<IcmpResponse> decode_queued_icmpv6(const transport::QueuedIcmpError& error,
                                                 std::span<const std::uint8_t> quoted_payload,
                                                 std::optional<std::uint8_t> hop_limit);

// IPv6. The counter at the start of every probe's payload.
inline constexpr std::size_t kCounterLen = 4;
void write_counter(std::span<std::uint8_t> payload, std::uint32_t counter);
// The counter an answer quotes; nothing when the quote is too short.
std::optional<std::uint32_t> quoted_counter(const IcmpResponse& response);

} // namespace trelvix::probes::tracepath
