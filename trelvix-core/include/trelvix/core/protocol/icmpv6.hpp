// ICMPv6 messages (RFC 4443): echo request/reply and the errors that quote
// a datagram; and the two neighbour discovery messages (RFC 4861) that ask
// for and give a neighbour's link-layer address.
//
// Every message starts with the 8-byte header of ICMPv4 (icmp.hpp), whose
// last four bytes the type gives a meaning: identifier and sequence (echo),
// the MTU (packet too big), the pointer (parameter problem), flags (neighbour
// advertisement), or nothing. An error then quotes as much of the offending
// IPv6 datagram as fits in 1280 bytes.
//
// The checksum is RFC 1071's over a pseudo-header and the message:
//
//   0             16                 32               36        39   40
//   +-------------+------------------+----------------+---------+----+---------
//   | source addr | destination addr | message length | 0  0  0 | 58 | message
//   +-------------+------------------+----------------+---------+----+---------
//
// so only who knows both addresses can write it: for raw and datagram ICMPv6
// sockets the kernel fills it in on sending and checks it on receiving.
//
// Neighbour solicitation (135) and advertisement (136):
//
//   0      1      2          4                      8                24
//   +------+------+----------+----------------------+----------------+---------
//   | type | code | checksum | reserved (NS)        | target address | options
//   |      |      |          | R S O + reserved (NA)|                |
//   +------+------+----------+----------------------+----------------+---------
//
// An option is a type byte, a length byte counting units of 8 bytes (type
// and length included), and its value. A link-layer address option (source
// 1, target 2) over Ethernet is one unit: type, 1, the 6-byte MAC. A
// solicitation goes to the target's solicited-node group, ff02::1:ff
// followed by the target's last three bytes, whose Ethernet address is
// 33:33 followed by the group's last four bytes (RFC 2464).
//
// Multi-byte fields are big-endian. Every type and code this program reads
// or writes is named here once. Codecs only; no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <asio/ip/address_v6.hpp>

#include "trelvix/core/error.hpp"
#include "trelvix/core/protocol/arp.hpp"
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
inline constexpr std::uint8_t kNeighbourSolicitation = 135;
inline constexpr std::uint8_t kNeighbourAdvertisement = 136;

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

// Neighbour discovery option types.
inline constexpr std::uint8_t kSourceLinkLayerAddress = 1;
inline constexpr std::uint8_t kTargetLinkLayerAddress = 2;

} // namespace icmpv6

// The checksum to write at offsets 2-3 of `message` sent from `source` to
// `destination`, over the message as it stands: written over a zero field
// it makes the message sound; computed over a received message it is 0
// when the message's own checksum holds.
std::uint16_t icmpv6_checksum(const asio::ip::address_v6& source, const asio::ip::address_v6& destination,
                              std::span<const std::uint8_t> message);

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

// A neighbour solicitation for `target`, with the source link-layer address
// option when `source_link_layer` is given (it must not be when the
// solicitation is sent from the unspecified address). Checksum 0 until
// set_checksum.
class NeighbourSolicitation {
 public:
  static constexpr std::size_t kSize = 24; // without options
  static constexpr std::size_t kLinkLayerOptionSize = 8;

  explicit NeighbourSolicitation(const asio::ip::address_v6& target,
                                 std::optional<MacAddr> source_link_layer = std::nullopt);

  std::span<const std::uint8_t> bytes() const { return std::span(bytes_).first(size_); }
  // Writes the checksum for sending from `source` to `destination`; a raw
  // ICMPv6 socket does it itself.
  void set_checksum(const asio::ip::address_v6& source, const asio::ip::address_v6& destination);

 private:
  std::array<std::uint8_t, kSize + kLinkLayerOptionSize> bytes_{};
  std::size_t size_ = kSize;
};

// A neighbour advertisement, as far as the sender of a solicitation reads
// it. The checksum and the hop limit (255 for a message from the link
// itself) are the receiving socket's to check.
struct NeighbourAdvertisement {
  bool router = false;    // R: the sender is a router
  bool solicited = false; // S: it answers a solicitation
  bool override = false;  // O: it replaces a cached link-layer address
  asio::ip::address_v6 target;
  // The first target link-layer address option of Ethernet's length (one
  // 8-byte unit); one of another length is another link's and is passed
  // over.
  std::optional<MacAddr> target_link_layer;

  // `InvalidPacket` for another type or a code other than 0, fewer than 24
  // bytes, an option of length 0 (RFC 4861 discards such a message whole:
  // the options after it cannot be found) or one running past the end.
  // Options of other types are skipped.
  static std::expected<NeighbourAdvertisement, Error> decode(std::span<const std::uint8_t> message);
};

// ff02::1:ffXX:XXXX, the solicited-node group of `target` (its scope id
// kept: the group is link-local, and a link-local target names the link).
asio::ip::address_v6 solicited_node_address(const asio::ip::address_v6& target);
// 33:33 and the last four bytes of `group`: the Ethernet address an IPv6
// multicast group is sent to.
MacAddr multicast_mac(const asio::ip::address_v6& group);

} // namespace trelvix::core
