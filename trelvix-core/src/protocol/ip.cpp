#include "trelvix/core/protocol/ip.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "trelvix/core/protocol/bytes.hpp"

namespace trelvix::core {

std::optional<IpHeader> decode_ipv4_header(std::span<const std::uint8_t> data) {
  if (data.size() < 20 || (data[0] >> 4) != 4) return std::nullopt;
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

std::optional<IpHeader> decode_ip_header(std::span<const std::uint8_t> data) {
  if (data.empty()) return std::nullopt;
  return (data[0] >> 4) == 6 ? decode_ipv6_header(data) : decode_ipv4_header(data);
}

std::optional<UdpHeader> decode_udp_header(std::span<const std::uint8_t> data) {
  if (data.size() < kUdpHeaderLen) return std::nullopt;
  return UdpHeader{load_be16(data, 0), load_be16(data, 2), load_be16(data, 4)};
}

std::optional<RawIcmpv4> decode_raw_icmpv4(std::span<const std::uint8_t> datagram) {
  const auto ip = decode_ipv4_header(datagram);
  if (!ip || ip->protocol != kProtoIcmp) return std::nullopt;
  const auto message = datagram.subspan(ip->header_len);
  auto header = IcmpEchoPacket::verified_header(message);
  if (!header) return std::nullopt;
  return RawIcmpv4{*ip, *header, message};
}

std::optional<IcmpErrorMessage> decode_icmpv6_error(std::span<const std::uint8_t> message) {
  if (message.size() < 8 + kIpv6HeaderLen) return std::nullopt;
  const std::uint8_t type = message[0];
  if (type < 1 || type > 4) return std::nullopt;
  return IcmpErrorMessage{type, message[1], load_be32(message, 4), message.subspan(8)};
}

std::optional<IcmpErrorMessage> decode_icmp_error(std::span<const std::uint8_t> message) {
  if (message.size() < 8 + 20) return std::nullopt;
  const std::uint8_t type = message[0];
  if (type != 3 && type != 4 && type != 11 && type != 12) return std::nullopt;
  return IcmpErrorMessage{type, message[1], load_be32(message, 4), message.subspan(8)};
}

std::string describe_icmp_error(std::uint8_t type, std::uint8_t code, std::uint32_t rest) {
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
  case 3:
    if (code == 4) return fmt::format("Frag needed and DF set (mtu = {})", rest & 0xFFFF);
    if (code < unreachable.size()) return std::string(unreachable[code]);
    return fmt::format("Destination unreachable, code {}", code);
  case 4:
    return "Source Quench";
  case 11:
    if (code == 0) return "Time to live exceeded";
    if (code == 1) return "Frag reassembly time exceeded";
    return fmt::format("Time exceeded, code {}", code);
  case 12:
    return fmt::format("Parameter problem: pointer = {}", rest >> 24);
  default:
    return fmt::format("ICMP type {}, code {}", type, code);
  }
}

std::string describe_icmpv6_error(std::uint8_t type, std::uint8_t code, std::uint32_t rest) {
  static constexpr std::array<std::string_view, 8> unreachable = {
      "No route",
      "Administratively prohibited",
      "Beyond scope of source address",
      "Address unreachable",
      "Port unreachable",
      "Source address failed ingress/egress policy",
      "Reject route to destination",
      "Error in source routing header",
  };
  switch (type) {
  case 1:
    if (code < unreachable.size()) return fmt::format("Destination unreachable: {}", unreachable[code]);
    return fmt::format("Destination unreachable: code {}", code);
  case 2:
    return fmt::format("Packet too big: mtu={}", rest);
  case 3:
    if (code == 0) return "Time exceeded: Hop limit";
    if (code == 1) return "Time exceeded: Defragmentation failure";
    return fmt::format("Time exceeded: code {}", code);
  case 4:
    return fmt::format("Parameter problem: code {}, pointer {}", code, rest);
  default:
    return fmt::format("ICMPv6 type {}, code {}", type, code);
  }
}

} // namespace trelvix::core
