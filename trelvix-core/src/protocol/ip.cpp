#include "protocol/ip.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "protocol/bytes.hpp"

namespace trelvix::core {

std::optional<IpHeader> decode_ipv4_header(std::span<const std::uint8_t> data) {
  if (data.size() < 20 || (data[0] >> 4) != 4) return std::nullopt;
  const std::size_t len = std::size_t{data[0] & 0x0Fu} * 4;
  if (len < 20 || data.size() < len) return std::nullopt;
  IpHeader h;
  h.header_len = len;
  h.id = load_be16(data, 4);
  h.ttl = data[8];
  h.protocol = data[9];
  h.source = asio::ip::address_v4(load_be32(data, 12));
  h.destination = asio::ip::address_v4(load_be32(data, 16));
  return h;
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

} // namespace trelvix::core
