// ICMPv4 messages (RFC 792): echo request/reply, timestamp request/reply,
// the errors that quote a datagram, and the generic 8-byte header; the
// RFC 1071 checksum, which ICMPv6 (icmpv6.hpp) uses too.
//
//   0      1      2             4             6             8
//   +------+------+-------------+-------------+-------------+----------
//   | type | code |  checksum   | identifier  |  sequence   | payload /
//   +------+------+-------------+-------------+-------------+ timestamps
//
// An error (destination unreachable, source quench, time exceeded,
// parameter problem) has the same 8-byte header, whose last four bytes
// hold the next-hop MTU (fragmentation needed, low 16 bits) or the pointer
// (parameter problem, high byte), followed by the offending datagram's IP
// header and at least its first eight payload bytes.
//
// Multi-byte fields are big-endian. The checksum is the RFC 1071 one's
// complement sum over the whole message, with an odd trailing byte taken as
// the high byte of a last word. Every type and code this program reads or
// writes is named here once. Codecs only; no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "trelvix/core/error.hpp"

namespace trelvix::core {

// Plain bytes, as read off the wire, named in a namespace per version
// (icmpv6.hpp has the other): types, then the codes of each type.
namespace icmpv4 {

// Types.
inline constexpr std::uint8_t kEchoReply = 0;
inline constexpr std::uint8_t kDestinationUnreachable = 3;
inline constexpr std::uint8_t kSourceQuench = 4;
inline constexpr std::uint8_t kEchoRequest = 8;
inline constexpr std::uint8_t kTimeExceeded = 11;
inline constexpr std::uint8_t kParameterProblem = 12;
inline constexpr std::uint8_t kTimestampRequest = 13;
inline constexpr std::uint8_t kTimestampReply = 14;

// Codes of destination unreachable (RFC 792, RFC 1122, RFC 1812).
inline constexpr std::uint8_t kNetUnreachable = 0;
inline constexpr std::uint8_t kHostUnreachable = 1;
inline constexpr std::uint8_t kProtocolUnreachable = 2;
inline constexpr std::uint8_t kPortUnreachable = 3;
inline constexpr std::uint8_t kFragmentationNeeded = 4;
inline constexpr std::uint8_t kSourceRouteFailed = 5;
inline constexpr std::uint8_t kNetUnknown = 6;
inline constexpr std::uint8_t kHostUnknown = 7;
inline constexpr std::uint8_t kSourceHostIsolated = 8;
inline constexpr std::uint8_t kNetProhibited = 9;
inline constexpr std::uint8_t kHostProhibited = 10;
inline constexpr std::uint8_t kNetUnreachableForTos = 11;
inline constexpr std::uint8_t kHostUnreachableForTos = 12;
inline constexpr std::uint8_t kCommunicationProhibited = 13;
inline constexpr std::uint8_t kHostPrecedenceViolation = 14;
inline constexpr std::uint8_t kPrecedenceCutoff = 15;

// Codes of time exceeded.
inline constexpr std::uint8_t kTtlExceeded = 0;
inline constexpr std::uint8_t kReassemblyTimeExceeded = 1;

} // namespace icmpv4

// One's complement sum over `data`, folded to 16 bits (not complemented).
std::uint16_t internet_sum(std::span<const std::uint8_t> data);
// The checksum to write at offsets 2-3: the complement of the folded sum.
std::uint16_t internet_checksum(std::span<const std::uint8_t> data);

// The 8-byte header of an ICMPv4 or ICMPv6 message.
class IcmpHeader {
 public:
  static constexpr std::size_t kSize = 8;
  static std::expected<IcmpHeader, Error> from_bytes(std::span<const std::uint8_t> data);

  std::uint8_t type() const { return bytes_[0]; }
  std::uint8_t code() const { return bytes_[1]; }
  std::uint16_t checksum() const;
  std::uint16_t get_identifier() const;
  std::uint16_t get_sequence() const;
  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }

 private:
  friend class IcmpEchoPacket;
  std::array<std::uint8_t, kSize> bytes_{};
};

// The header of an echo message of either version written over the first
// 8 bytes of `message`: `type`, code 0, checksum 0, then the two numbers.
void write_echo_header(std::span<std::uint8_t> message, std::uint8_t type, std::uint16_t identifier,
                       std::uint16_t sequence);

// ICMPv4 echo, in place: senders and readers keep one buffer per run.
class IcmpEchoPacket {
 public:
  // The header of a message whose length (8 bytes at least) and checksum
  // are sound; the type is the caller's to check.
  static std::expected<IcmpHeader, Error> verified_header(std::span<const std::uint8_t> message);
  // An echo request written over `message`, whose bytes from offset 8
  // already hold the payload; the checksum covers them.
  static void write_request(std::span<std::uint8_t> message, std::uint16_t identifier, std::uint16_t sequence);
};

class IcmpTimestampHeader {
 public:
  static constexpr std::size_t kSize = 20;
  static IcmpTimestampHeader timestamp_request(std::uint16_t identifier, std::uint16_t sequence,
                                               std::uint32_t originate);
  // Copies the first 20 bytes; the checksum is not verified.
  static std::expected<IcmpTimestampHeader, Error> from_bytes(std::span<const std::uint8_t> data);

  std::array<std::uint8_t, kSize> to_bytes_with_checksum() const;

  std::uint8_t type() const { return bytes_[0]; }
  std::uint8_t code() const { return bytes_[1]; }
  std::uint16_t get_identifier() const;
  std::uint16_t get_sequence() const;
  std::uint32_t get_originate() const;
  std::uint32_t get_receive() const;
  std::uint32_t get_transmit() const;
  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// An ICMPv4 or ICMPv6 error, either version's shape.
struct IcmpErrorMessage {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint32_t rest = 0;               // bytes 4-7: the MTU or pointer, as the type says
  std::span<const std::uint8_t> quoted; // the offending datagram as quoted
};

// `message` (an ICMP message, no IP header in front) when it is an ICMPv4
// error with room for a quoted header, else nothing. The shape only: a
// message read from a raw socket comes through decode_raw_icmpv4 (ip.hpp)
// first.
std::optional<IcmpErrorMessage> decode_icmp_error(std::span<const std::uint8_t> message);

// The usual wording of an ICMPv4 error, e.g. "Time to live exceeded",
// "Destination Host Unreachable", "Frag needed and DF set (mtu = 1400)".
std::string describe_icmp_error(std::uint8_t type, std::uint8_t code, std::uint32_t rest);

} // namespace trelvix::core
