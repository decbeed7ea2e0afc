// ARP for IPv4 over Ethernet (RFC 826): the 28-byte payload of a frame with
// EtherType 0x0806.
//
//   0        2        4    5    6        8              14        18             24        28
//   +--------+--------+----+----+--------+--------------+---------+--------------+---------+
//   | htype  | ptype  |hlen|plen|  oper  |  sender MAC  | send IP |  target MAC  | targ IP |
//   +--------+--------+----+----+--------+--------------+---------+--------------+---------+
//
// Multi-byte fields are big-endian; IPv4 addresses stand in dotted-quad
// order. The record keeps the wire image itself, so encoding and decoding
// are byte copies. Decoding validates only the length: hardware and
// protocol types are taken as they come, and only the opcode and the
// addresses are ever interpreted. Codec only; no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <asio/ip/address_v4.hpp>

#include "trelvix/core/error.hpp"

namespace trelvix::core {

class MacAddr {
 public:
  static constexpr std::size_t kSize = 6;
  using Bytes = std::array<std::uint8_t, kSize>;

  constexpr MacAddr() = default;
  constexpr explicit MacAddr(const Bytes& bytes) : bytes_(bytes) {}
  static constexpr MacAddr broadcast() { return MacAddr(Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}); }

  const Bytes& bytes() const { return bytes_; }
  // "0A:1B:2C:3D:4E:5F": upper-case, zero-padded, colon-separated.
  std::string to_string() const;

  friend bool operator==(const MacAddr&, const MacAddr&) = default;

 private:
  Bytes bytes_{};
};

enum class ArpOperation : std::uint16_t {
  Request = 1,
  Reply = 2,
  RarpRequest = 3,
  RarpReply = 4,
};

class ArpPacket {
 public:
  static constexpr std::size_t kSize = 28;
  using Bytes = std::array<std::uint8_t, kSize>;

  static constexpr std::uint16_t kHardwareEthernet = 1;
  static constexpr std::uint16_t kProtocolIpv4 = 0x0800;

  // Ethernet/IPv4 request with an all-zero target hardware address.
  static ArpPacket request(MacAddr sender_mac, asio::ip::address_v4 sender_ip, asio::ip::address_v4 target_ip);
  // Takes the first 28 bytes; Ethernet fill and trailers beyond them are ignored.
  static std::expected<ArpPacket, Error> from_bytes(std::span<const std::uint8_t> data);

  const Bytes& to_bytes() const { return bytes_; }

  // `Protocol` "Unknown ARP opcode: {n}" for anything but 1 to 4.
  std::expected<ArpOperation, Error> get_operation() const;

  std::uint16_t hardware_type() const;
  std::uint16_t protocol_type() const;
  std::uint8_t hardware_len() const { return bytes_[4]; }
  std::uint8_t protocol_len() const { return bytes_[5]; }
  MacAddr sender_mac() const { return mac_at(8); }
  asio::ip::address_v4 sender_ip() const { return ipv4_at(14); }
  MacAddr target_mac() const { return mac_at(18); }
  asio::ip::address_v4 target_ip() const { return ipv4_at(24); }

 private:
  MacAddr mac_at(std::size_t at) const;
  asio::ip::address_v4 ipv4_at(std::size_t at) const;

  Bytes bytes_{};
};

} // namespace trelvix::core
