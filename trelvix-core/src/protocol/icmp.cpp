/*
 * Computes the Internet checksum and builds and reads ICMPv4 echo, timestamp and error messages.
 * Builders sum the bytes last and with a zero checksum field, because the sum covers that field
 * too. verified_header checks the sum on the way in, whereas the from_bytes methods check the
 * length alone. For errors, decode_icmp_error splits a message into type, code, the four bytes
 * after the checksum and the quoted datagram, and describe_icmp_error turns the first three into
 * text.
 */
#include "trelvix/core/protocol/icmp.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "trelvix/core/protocol/bytes.hpp"

namespace trelvix::core {

std::uint16_t internet_sum(std::span<const std::uint8_t> data) {
  // The one's complement sum does not depend on byte order (RFC 1071): add
  // native 64-bit words with the end-around carry (2^16 = 1 modulo
  // 2^16 - 1, so folding at the end is exact) and swap once to big-endian.
  std::uint64_t sum = 0;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    sum += word;
    // Unsigned addition wrapped exactly when the result is below the addend; the lost 2^64 counts
    // as 1 modulo 2^16 - 1, so it is added back.
    sum += sum < word ? 1 : 0;
  }
  // Folding to at most 33 bits leaves room for the remaining additions, at most one 4-byte word
  // and the tail, to go without a carry check.
  sum = (sum & 0xFFFFFFFF) + (sum >> 32);
  for (; n >= 4; p += 4, n -= 4) {
    std::uint32_t word;
    std::memcpy(&word, p, sizeof word);
    sum += word;
  }
  std::uint8_t tail[4] = {0, 0, 0, 0}; // a last odd byte is the high byte of a word
  if (n > 0) std::memcpy(tail, p, n);   // an empty span may have no data pointer at all
  std::uint32_t word;
  std::memcpy(&word, tail, sizeof word);
  sum += word;
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  auto result = static_cast<std::uint16_t>(sum);
  // On a little-endian machine the bytes 12 34 load as 0x3412, and the swap gives 0x1234. A lone
  // last byte 01 is padded to 01 00 and comes out as 0x0100.
  if constexpr (std::endian::native == std::endian::little) result = std::byteswap(result);
  return result;
}

// The checksum field inside data must be zero when a new checksum is made.
std::uint16_t internet_checksum(std::span<const std::uint8_t> data) {
  return static_cast<std::uint16_t>(~internet_sum(data));
}

std::expected<IcmpHeader, Error> IcmpHeader::from_bytes(std::span<const std::uint8_t> data) {
  if (data.size() < kSize) {
    return std::unexpected(
        Error::invalid_packet(fmt::format("ICMP header too short: {} bytes, expected {}", data.size(), kSize)));
  }
  IcmpHeader h;
  std::copy_n(data.begin(), kSize, h.bytes_.begin());
  return h;
}

std::uint16_t IcmpHeader::checksum() const { return load_be16(bytes_, 2); }
std::uint16_t IcmpHeader::get_identifier() const { return load_be16(bytes_, 4); }
std::uint16_t IcmpHeader::get_sequence() const { return load_be16(bytes_, 6); }

std::expected<IcmpHeader, Error> IcmpEchoPacket::verified_header(std::span<const std::uint8_t> message) {
  if (message.size() < IcmpHeader::kSize) return std::unexpected(Error::invalid_packet("Packet too short"));
  // The sender stored the complement of the other words' sum, so an intact message sums to all
  // ones. With words 0800, 1234 and 0001 the sum is 1A35, the checksum E5CA, and together they
  // give FFFF.
  if (internet_sum(message) != 0xFFFF) return std::unexpected(Error::invalid_packet("Invalid checksum"));
  IcmpHeader h;
  std::copy_n(message.begin(), IcmpHeader::kSize, h.bytes_.begin());
  return h;
}

// Fills the first eight bytes and leaves the rest of message alone, so the span must hold at least
// eight. The checksum stays zero for the caller to deal with; the ICMPv6 echo request uses this
// too.
void write_echo_header(std::span<std::uint8_t> message, std::uint8_t type, std::uint16_t identifier,
                       std::uint16_t sequence) {
  message[0] = type;
  message[1] = 0;
  store_be16(message, 2, 0);
  store_be16(message, 4, identifier);
  store_be16(message, 6, sequence);
}

void IcmpEchoPacket::write_request(std::span<std::uint8_t> message, std::uint16_t identifier,
                                   std::uint16_t sequence) {
  write_echo_header(message, icmpv4::kEchoRequest, identifier, sequence);
  // Covers the whole span, so the payload must be in place before the call and the span must end
  // where the ICMP message ends.
  store_be16(message, 2, internet_checksum(message));
}

IcmpTimestampHeader IcmpTimestampHeader::timestamp_request(std::uint16_t identifier, std::uint16_t sequence,
                                                           std::uint32_t originate) {
  IcmpTimestampHeader h;
  h.bytes_[0] = icmpv4::kTimestampRequest;
  store_be16(h.bytes_, 4, identifier);
  store_be16(h.bytes_, 6, sequence);
  store_be32(h.bytes_, 8, originate);
  return h;
}

std::expected<IcmpTimestampHeader, Error> IcmpTimestampHeader::from_bytes(std::span<const std::uint8_t> data) {
  if (data.size() < kSize) {
    return std::unexpected(Error::invalid_packet(
        fmt::format("ICMP timestamp header too short: {} bytes, expected {}", data.size(), kSize)));
  }
  IcmpTimestampHeader h;
  std::copy_n(data.begin(), kSize, h.bytes_.begin());
  return h;
}

std::array<std::uint8_t, IcmpTimestampHeader::kSize> IcmpTimestampHeader::to_bytes_with_checksum() const {
  auto out = bytes_;
  store_be16(out, 2, 0);
  store_be16(out, 2, internet_checksum(out));
  return out;
}

std::uint16_t IcmpTimestampHeader::get_identifier() const { return load_be16(bytes_, 4); }
std::uint16_t IcmpTimestampHeader::get_sequence() const { return load_be16(bytes_, 6); }
std::uint32_t IcmpTimestampHeader::get_originate() const { return load_be32(bytes_, 8); }
std::uint32_t IcmpTimestampHeader::get_receive() const { return load_be32(bytes_, 12); }
std::uint32_t IcmpTimestampHeader::get_transmit() const { return load_be32(bytes_, 16); }

std::optional<IcmpErrorMessage> decode_icmp_error(std::span<const std::uint8_t> message) {
  constexpr std::size_t kMinIpv4Header = 20;
  if (message.size() < IcmpHeader::kSize + kMinIpv4Header) return std::nullopt;
  const std::uint8_t type = message[0];
  if (type != icmpv4::kDestinationUnreachable && type != icmpv4::kSourceQuench && type != icmpv4::kTimeExceeded &&
      type != icmpv4::kParameterProblem)
    return std::nullopt;
  // The quoted part is a view into message, so the caller's buffer must outlive the result.
  return IcmpErrorMessage{type, message[1], load_be32(message, 4), message.subspan(IcmpHeader::kSize)};
}

std::string describe_icmp_error(std::uint8_t type, std::uint8_t code, std::uint32_t rest) {
  // Indexed by the code.
  static constexpr std::array<std::string_view, 16> unreachable = {
      "Destination Net Unreachable",
      "Destination Host Unreachable",
      "Destination Protocol Unreachable",
      "Destination Port Unreachable",
      "Frag needed and DF set",
      "Source Route Failed",
      "Destination Net Unknown",
      "Destination Host Unknown",
      "Source Host Isolated",
      "Destination Net Prohibited",
      "Destination Host Prohibited",
      "Destination Net Unreachable for Type of Service",
      "Destination Host Unreachable for Type of Service",
      "Packet filtered",
      "Precedence Violation",
      "Precedence Cutoff",
  };
  switch (type) {
  case icmpv4::kDestinationUnreachable:
    // Tested ahead of the table so the MTU from the low 16 bits is shown: rest 0x00000578 gives
    // mtu = 1400.
    if (code == icmpv4::kFragmentationNeeded) return fmt::format("Frag needed and DF set (mtu = {})", rest & 0xFFFF);
    if (code < unreachable.size()) return std::string(unreachable[code]);
    return fmt::format("Destination unreachable, code {}", code);
  case icmpv4::kSourceQuench:
    return "Source Quench";
  case icmpv4::kTimeExceeded:
    if (code == icmpv4::kTtlExceeded) return "Time to live exceeded";
    if (code == icmpv4::kReassemblyTimeExceeded) return "Frag reassembly time exceeded";
    return fmt::format("Time exceeded, code {}", code);
  case icmpv4::kParameterProblem:
    // The pointer is the first of the four bytes, so rest 0x14000000 gives 20.
    return fmt::format("Parameter problem: pointer = {}", rest >> 24);
  default:
    return fmt::format("ICMP type {}, code {}", type, code);
  }
}

} // namespace trelvix::core
