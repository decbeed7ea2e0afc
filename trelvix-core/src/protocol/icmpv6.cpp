#include "trelvix/core/protocol/icmpv6.hpp"

#include <string_view>

#include <fmt/format.h>

#include "trelvix/core/protocol/bytes.hpp"
#include "trelvix/core/protocol/ip.hpp"

namespace trelvix::core {

std::expected<IcmpHeader, Error> Icmpv6EchoPacket::header(std::span<const std::uint8_t> message) {
  return IcmpHeader::from_bytes(message);
}

void Icmpv6EchoPacket::write_request(std::span<std::uint8_t> message, std::uint16_t identifier,
                                     std::uint16_t sequence) {
  write_echo_header(message, icmpv6::kEchoRequest, identifier, sequence); // the checksum is the kernel's
}

std::optional<IcmpErrorMessage> decode_icmpv6_error(std::span<const std::uint8_t> message) {
  if (message.size() < IcmpHeader::kSize + kIpv6HeaderLen) return std::nullopt;
  const std::uint8_t type = message[0];
  if (type != icmpv6::kDestinationUnreachable && type != icmpv6::kPacketTooBig && type != icmpv6::kTimeExceeded &&
      type != icmpv6::kParameterProblem)
    return std::nullopt;
  return IcmpErrorMessage{type, message[1], load_be32(message, 4), message.subspan(IcmpHeader::kSize)};
}

std::string describe_icmpv6_error(std::uint8_t type, std::uint8_t code, std::uint32_t rest) {
  // Indexed by the code.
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
  case icmpv6::kDestinationUnreachable:
    if (code < unreachable.size()) return fmt::format("Destination unreachable: {}", unreachable[code]);
    return fmt::format("Destination unreachable: code {}", code);
  case icmpv6::kPacketTooBig:
    return fmt::format("Packet too big: mtu={}", rest);
  case icmpv6::kTimeExceeded:
    if (code == icmpv6::kHopLimitExceeded) return "Time exceeded: Hop limit";
    if (code == icmpv6::kReassemblyTimeExceeded) return "Time exceeded: Defragmentation failure";
    return fmt::format("Time exceeded: code {}", code);
  case icmpv6::kParameterProblem:
    return fmt::format("Parameter problem: code {}, pointer {}", code, rest);
  default:
    return fmt::format("ICMPv6 type {}, code {}", type, code);
  }
}

} // namespace trelvix::core
