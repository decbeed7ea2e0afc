// ICMPv4 messages (RFC 792): echo request/reply, timestamp request/reply,
// and the generic 8-byte header.
//
//   0      1      2             4             6             8
//   +------+------+-------------+-------------+-------------+----------
//   | type | code |  checksum   | identifier  |  sequence   | payload /
//   +------+------+-------------+-------------+-------------+ timestamps
//
// Multi-byte fields are big-endian. The checksum is the RFC 1071 one's
// complement sum over the whole message, with an odd trailing byte taken as
// the high byte of a last word. Codecs only; no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "trelvix/core/error.hpp"

namespace trelvix::core {

enum class IcmpType : std::uint8_t {
  EchoReply = 0,
  DestinationUnreachable = 3,
  SourceQuench = 4,
  Redirect = 5,
  EchoRequest = 8,
  TimeExceeded = 11,
  ParameterProblem = 12,
  TimestampRequest = 13,
  TimestampReply = 14,
};

// One's complement sum over `data`, folded to 16 bits (not complemented).
std::uint16_t internet_sum(std::span<const std::uint8_t> data);
// The checksum to write at offsets 2-3: the complement of the folded sum.
std::uint16_t internet_checksum(std::span<const std::uint8_t> data);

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

// ICMPv6 echo (RFC 4443): the same 8-byte header with types 128 and 129.
// The checksum covers a pseudo-header with both addresses, so the kernel
// computes it on sending and checks it on receiving, for raw and datagram
// ICMPv6 sockets alike.
inline constexpr std::uint8_t kIcmpv6EchoRequest = 128;
inline constexpr std::uint8_t kIcmpv6EchoReply = 129;

// Writes an ICMPv6 echo request header over the first 8 bytes of
// `message`, checksum left 0 for the kernel.
void write_icmpv6_echo_request(std::span<std::uint8_t> message, std::uint16_t identifier, std::uint16_t sequence);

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

} // namespace trelvix::core
