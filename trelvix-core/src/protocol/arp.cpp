/*
 * Builds ARP requests and reads ARP packets held as raw bytes in network order. request fills a
 * whole packet and from_bytes copies one in; the accessors then decode fields from that copy at
 * fixed offsets, so the input buffer need not outlive the packet.
 */
#include "trelvix/core/protocol/arp.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "trelvix/core/protocol/bytes.hpp"

namespace trelvix::core {

std::string MacAddr::to_string() const {
  const auto& b = bytes_;
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

ArpPacket ArpPacket::request(MacAddr sender_mac, asio::ip::address_v4 sender_ip, asio::ip::address_v4 target_ip) {
  ArpPacket p;
  std::span<std::uint8_t> b(p.bytes_);
  store_be16(b, 0, kHardwareEthernet);
  store_be16(b, 2, kProtocolIpv4);
  b[4] = MacAddr::kSize;
  b[5] = 4;
  store_be16(b, 6, static_cast<std::uint16_t>(ArpOperation::Request));
  std::ranges::copy(sender_mac.bytes(), b.begin() + 8);
  std::ranges::copy(sender_ip.to_bytes(), b.begin() + 14);
  // target MAC (18..23) stays zero: it is what the request asks for.
  std::ranges::copy(target_ip.to_bytes(), b.begin() + 24);
  return p;
}

// Longer input is accepted and cut to kSize, which drops the padding of a short Ethernet frame.
// Field values are not checked here; an unknown opcode shows up in get_operation.
std::expected<ArpPacket, Error> ArpPacket::from_bytes(std::span<const std::uint8_t> data) {
  if (data.size() < kSize) {
    return std::unexpected(Error::invalid_packet(fmt::format("ARP packet too short: {} bytes", data.size())));
  }
  ArpPacket p;
  std::ranges::copy(data.first(kSize), p.bytes_.begin());
  return p;
}

std::expected<ArpOperation, Error> ArpPacket::get_operation() const {
  const std::uint16_t op = load_be16(bytes_, 6);
  // The range test comes before the cast, so an opcode of 0 or 5 yields an error and never reaches
  // the enum.
  if (op < 1 || op > 4) return std::unexpected(Error::protocol(fmt::format("Unknown ARP opcode: {}", op)));
  return static_cast<ArpOperation>(op);
}

std::uint16_t ArpPacket::hardware_type() const { return load_be16(bytes_, 0); }
std::uint16_t ArpPacket::protocol_type() const { return load_be16(bytes_, 2); }

// The offset must leave six bytes before the end of bytes_, since the copy does not check it.
MacAddr ArpPacket::mac_at(std::size_t at) const {
  MacAddr::Bytes m{};
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at), m.size(), m.begin());
  return MacAddr(m);
}

asio::ip::address_v4 ArpPacket::ipv4_at(std::size_t at) const {
  asio::ip::address_v4::bytes_type a{};
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at), a.size(), a.begin());
  return asio::ip::address_v4(a);
}

} // namespace trelvix::core
