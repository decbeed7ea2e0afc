/*
 * Builds and reads ICMPv6 echo, error and neighbour discovery messages and derives the multicast
 * addresses that solicitations go to. Unlike in ICMPv4, the checksum also covers a pseudo-header
 * with both IP addresses, so a NeighbourSolicitation is built first and set_checksum follows once
 * the addresses are known. NeighbourAdvertisement::decode reads the answer and rejects the whole
 * message if its option list is malformed. Echo headers and error messages reuse types and helpers
 * of the ICMPv4 code.
 */
#include "trelvix/core/protocol/icmpv6.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "trelvix/core/protocol/bytes.hpp"
#include "trelvix/core/protocol/ip.hpp"

namespace trelvix::core {

namespace {

constexpr std::size_t kTargetAt = 8; // of neighbour solicitations and advertisements
constexpr std::size_t kOptionUnit = 8;

void write_address(std::span<std::uint8_t> out, std::size_t at, const asio::ip::address_v6& address) {
  std::ranges::copy(address.to_bytes(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

} // namespace

std::uint16_t icmpv6_checksum(const asio::ip::address_v6& source, const asio::ip::address_v6& destination,
                              std::span<const std::uint8_t> message) {
  // Laid out as source, destination, 32-bit message length, three zero bytes and the next-header
  // value; the zero fill supplies those three bytes.
  std::array<std::uint8_t, kIpv6HeaderLen> pseudo{};
  write_address(pseudo, 0, source);
  write_address(pseudo, 16, destination);
  store_be32(pseudo, 32, static_cast<std::uint32_t>(message.size()));
  pseudo[39] = kProtoIcmpv6;
  // One's complement sums add: the pseudo-header is whole words, so the
  // message's words line up as in one buffer.
  std::uint32_t sum = std::uint32_t{internet_sum(pseudo)} + internet_sum(message);
  // One fold is enough: two 16-bit sums add up to 0x1FFFE at most, which folds to 0xFFFF.
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::expected<IcmpHeader, Error> Icmpv6EchoPacket::header(std::span<const std::uint8_t> message) {
  return IcmpHeader::from_bytes(message);
}

void Icmpv6EchoPacket::write_request(std::span<std::uint8_t> message, std::uint16_t identifier,
                                     std::uint16_t sequence) {
  write_echo_header(message, icmpv6::kEchoRequest, identifier, sequence); // the checksum is the kernel's
}

std::optional<IcmpErrorMessage> decode_icmpv6_error(std::span<const std::uint8_t> message) {
  // The quoted datagram must have room for a full IPv6 header; a shorter quote yields nothing.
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
    // The MTU takes up the whole 32-bit word here, while the ICMPv4 one is masked to 16 bits.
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

NeighbourSolicitation::NeighbourSolicitation(const asio::ip::address_v6& target,
                                             std::optional<MacAddr> source_link_layer) {
  bytes_[0] = icmpv6::kNeighbourSolicitation;
  // code, checksum and the reserved word stay zero
  write_address(bytes_, kTargetAt, target);
  if (source_link_layer) {
    bytes_[kSize] = icmpv6::kSourceLinkLayerAddress;
    // Option lengths count units of eight bytes and include the type and length bytes.
    bytes_[kSize + 1] = kLinkLayerOptionSize / kOptionUnit;
    std::ranges::copy(source_link_layer->bytes(), bytes_.begin() + kSize + 2);
    size_ = kSize + kLinkLayerOptionSize;
  }
}

// The addresses must be the ones in the IP header that carries the message, as the receiver
// rebuilds the pseudo-header from them. The field is cleared first, so a second call with other
// addresses does not sum the old checksum.
void NeighbourSolicitation::set_checksum(const asio::ip::address_v6& source,
                                         const asio::ip::address_v6& destination) {
  store_be16(bytes_, 2, 0);
  store_be16(bytes_, 2, icmpv6_checksum(source, destination, bytes()));
}

std::expected<NeighbourAdvertisement, Error> NeighbourAdvertisement::decode(std::span<const std::uint8_t> message) {
  constexpr std::size_t kSize = 24;
  if (message.size() < kSize) {
    return std::unexpected(
        Error::invalid_packet(fmt::format("Neighbour advertisement too short: {} bytes", message.size())));
  }
  if (message[0] != icmpv6::kNeighbourAdvertisement || message[1] != 0) {
    return std::unexpected(Error::invalid_packet(
        fmt::format("Not a neighbour advertisement: type {}, code {}", message[0], message[1])));
  }
  NeighbourAdvertisement na;
  // The flags are the top three bits of byte 4: 0x60 means solicited and override without router.
  na.router = (message[4] & 0x80) != 0;
  na.solicited = (message[4] & 0x40) != 0;
  na.override = (message[4] & 0x20) != 0;
  asio::ip::address_v6::bytes_type target{};
  std::copy_n(message.begin() + kTargetAt, target.size(), target.begin());
  na.target = asio::ip::address_v6(target);

  for (auto options = message.subspan(kSize); !options.empty();) {
    // A zero length would never advance the loop, so it is an error.
    if (options.size() >= 2 && options[1] == 0) {
      return std::unexpected(Error::invalid_packet("Neighbour discovery option of length 0"));
    }
    // A lone last byte is cut short too: every option is 8 bytes at least.
    const std::size_t len = options.size() >= 2 ? std::size_t{options[1]} * kOptionUnit : kOptionUnit;
    // A length byte of 2 claims 16 bytes; with 8 left the message is refused, which also keeps the
    // subspan below in range.
    if (len > options.size()) {
      return std::unexpected(Error::invalid_packet(
          fmt::format("Neighbour discovery option truncated: {} of {} bytes", options.size(), len)));
    }
    // The first matching option wins and later ones are skipped. The length test ensures that six
    // address bytes follow the type and length; options of other types are stepped over.
    if (options[0] == icmpv6::kTargetLinkLayerAddress && len == kOptionUnit && !na.target_link_layer) {
      MacAddr::Bytes mac{};
      std::copy_n(options.begin() + 2, mac.size(), mac.begin());
      na.target_link_layer = MacAddr(mac);
    }
    options = options.subspan(len);
  }
  return na;
}

// Joins the prefix ff02::1:ff00:0/104 with the last three bytes of target: fe80::1234:5678 gives
// ff02::1:ff34:5678. The scope id is kept because a link-local group needs its interface.
asio::ip::address_v6 solicited_node_address(const asio::ip::address_v6& target) {
  asio::ip::address_v6::bytes_type group{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
  const auto t = target.to_bytes();
  std::copy(t.end() - 3, t.end(), group.end() - 3);
  return asio::ip::address_v6(group, target.scope_id());
}

// IPv6 multicast maps to 33:33 followed by the last four group bytes, so ff02::1:ff34:5678 gives
// 33:33:FF:34:56:78.
MacAddr multicast_mac(const asio::ip::address_v6& group) {
  const auto g = group.to_bytes();
  return MacAddr(MacAddr::Bytes{0x33, 0x33, g[12], g[13], g[14], g[15]});
}

} // namespace trelvix::core
