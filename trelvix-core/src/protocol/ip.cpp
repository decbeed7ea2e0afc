/*
 * Decodes IPv4, IPv6 and UDP headers and writes IPv6 ones. The decoders test the size before they
 * read a field and return nothing on failure, without a reason. decode_raw_icmpv4 chains the steps
 * for a raw datagram: IP header, protocol test, then checksum verification of the rest.
 */
#include "trelvix/core/protocol/ip.hpp"

#include <algorithm>

#include "trelvix/core/protocol/bytes.hpp"

namespace trelvix::core {

std::optional<IpHeader> decode_ipv4_header(std::span<const std::uint8_t> data) {
  if (data.size() < 20 || (data[0] >> 4) != 4) return std::nullopt;
  // The low nibble counts 4-byte words: a first byte of 0x45 means version 4 and 5 * 4 = 20 bytes.
  // Options can raise this to 60, hence the second size test.
  const std::size_t len = std::size_t{data[0] & 0x0Fu} * 4;
  if (len < 20 || data.size() < len) return std::nullopt;
  IpHeader h;
  h.header_len = len;
  h.total_len = load_be16(data, 2);
  h.id = load_be16(data, 4);
  h.ttl = data[8];
  h.protocol = data[9];
  h.source = asio::ip::address_v4(load_be32(data, 12));
  h.destination = asio::ip::address_v4(load_be32(data, 16));
  return h;
}

std::optional<IpHeader> decode_ipv6_header(std::span<const std::uint8_t> data) {
  if (data.size() < kIpv6HeaderLen || (data[0] >> 4) != 6) return std::nullopt;
  IpHeader h;
  h.header_len = kIpv6HeaderLen;
  // IPv6 states the payload length alone, so the header is added to match the IPv4 total; 65535 +
  // 40 needs more than 16 bits.
  h.total_len = std::uint32_t{load_be16(data, 4)} + kIpv6HeaderLen;
  h.protocol = data[6];
  h.ttl = data[7];
  asio::ip::address_v6::bytes_type source{};
  asio::ip::address_v6::bytes_type destination{};
  std::copy_n(data.begin() + 8, 16, source.begin());
  std::copy_n(data.begin() + 24, 16, destination.begin());
  h.source = asio::ip::address_v6(source);
  h.destination = asio::ip::address_v6(destination);
  return h;
}

std::optional<UdpHeader> decode_udp_header(std::span<const std::uint8_t> data) {
  if (data.size() < kUdpHeaderLen) return std::nullopt;
  return UdpHeader{load_be16(data, 0), load_be16(data, 2), load_be16(data, 4)};
}

void write_ipv6_header(std::span<std::uint8_t> out, std::uint16_t payload_len, std::uint8_t next_header,
                       std::uint8_t hop_limit, const asio::ip::address_v6& source,
                       const asio::ip::address_v6& destination) {
  // Sets version 6 and leaves traffic class and flow label zero. The span must hold at least
  // kIpv6HeaderLen bytes.
  store_be32(out, 0, std::uint32_t{6} << 28);
  store_be16(out, 4, payload_len);
  out[6] = next_header;
  out[7] = hop_limit;
  std::ranges::copy(source.to_bytes(), out.begin() + 8);
  std::ranges::copy(destination.to_bytes(), out.begin() + 24);
}

std::optional<RawIcmpv4> decode_raw_icmpv4(std::span<const std::uint8_t> datagram) {
  const auto ip = decode_ipv4_header(datagram);
  if (!ip || ip->protocol != kProtoIcmp) return std::nullopt;
  // Runs to the end of datagram and not to total_len, so the span must end where the datagram does
  // for the checksum to match.
  const auto message = datagram.subspan(ip->header_len);
  auto header = IcmpEchoPacket::verified_header(message);
  if (!header) return std::nullopt;
  return RawIcmpv4{*ip, *header, message};
}

} // namespace trelvix::core
