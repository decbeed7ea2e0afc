// ICMPv6 messages (RFC 4443): echo request/reply and the errors that quote
// a datagram.
//
// Every message starts with the 8-byte header of ICMPv4 (icmp.hpp), whose
// last four bytes the type gives a meaning: identifier and sequence (echo),
// the MTU (packet too big), the pointer (parameter problem), or nothing. An
// error then quotes as much of the offending IPv6 datagram as fits in 1280
// bytes.
//
// The checksum covers a pseudo-header with both addresses, so the kernel
// computes it on sending and checks it on receiving, for raw and datagram
// ICMPv6 sockets alike.
//
// Multi-byte fields are big-endian. Every type and code this program reads
// or writes is named here once. Codecs only; no I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "trelvix/core/error.hpp"
#include "trelvix/core/protocol/icmp.hpp"

namespace trelvix::core {

// As icmpv4's (icmp.hpp): plain bytes, types then the codes of each type.
namespace icmpv6 {

// Types.
inline constexpr std::uint8_t kDestinationUnreachable = 1;
inline constexpr std::uint8_t kPacketTooBig = 2;
inline constexpr std::uint8_t kTimeExceeded = 3;
inline constexpr std::uint8_t kParameterProblem = 4;
inline constexpr std::uint8_t kEchoRequest = 128;
inline constexpr std::uint8_t kEchoReply = 129;

// Codes of destination unreachable.
inline constexpr std::uint8_t kNoRoute = 0;
inline constexpr std::uint8_t kAdministrativelyProhibited = 1;
inline constexpr std::uint8_t kBeyondScope = 2;
inline constexpr std::uint8_t kAddressUnreachable = 3;
inline constexpr std::uint8_t kPortUnreachable = 4;
inline constexpr std::uint8_t kSourcePolicyFailed = 5;
inline constexpr std::uint8_t kRejectRoute = 6;
inline constexpr std::uint8_t kSourceRoutingHeaderError = 7;

// Codes of time exceeded.
inline constexpr std::uint8_t kHopLimitExceeded = 0;
inline constexpr std::uint8_t kReassemblyTimeExceeded = 1;

} // namespace icmpv6

// ICMPv6 echo, in place as IcmpEchoPacket.
class Icmpv6EchoPacket {
 public:
  // The first 8 bytes of a received message: the kernel has checked its
  // checksum, so only the length is; the type is the caller's to check.
  static std::expected<IcmpHeader, Error> header(std::span<const std::uint8_t> message);
  // An echo request header written over the first 8 bytes of `message`,
  // checksum 0: the kernel's, as it knows the source address.
  static void write_request(std::span<std::uint8_t> message, std::uint16_t identifier, std::uint16_t sequence);
};

// `message` when it is an ICMPv6 error (types 1 to 4) with room for a
// quoted IPv6 header, else nothing.
std::optional<IcmpErrorMessage> decode_icmpv6_error(std::span<const std::uint8_t> message);

// The usual wording of an ICMPv6 error, e.g. "Time exceeded: Hop limit",
// "Destination unreachable: Address unreachable", "Packet too big: mtu=1280".
std::string describe_icmpv6_error(std::uint8_t type, std::uint8_t code, std::uint32_t rest);

} // namespace trelvix::core
