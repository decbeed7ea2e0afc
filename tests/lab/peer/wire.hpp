// Frame building and parsing for the lab peer: Ethernet II, ARP for IPv4,
// IPv4 and ICMP, with the Internet checksum (RFC 1071). Written apart from
// the product's codecs on purpose, so that the two check each other.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace trelvix::lab::peer {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline constexpr uint16_t kEtherIpv4 = 0x0800;
inline constexpr uint16_t kEtherArp = 0x0806;
inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr size_t kEthLen = 14;

inline uint16_t be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
inline uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
inline void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void append16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void append32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
}

// RFC 1071 over the whole span; an odd last byte is the high half of a word.
inline uint16_t inet_checksum(std::span<const uint8_t> data) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
  if (i < data.size()) sum += static_cast<uint32_t>(data[i] << 8);
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<uint16_t>(~sum);
}

std::string mac_text(const Mac& m);
std::optional<Mac> parse_mac(const std::string& s);
std::string ip_text(uint32_t ip);
std::optional<uint32_t> parse_ip(const std::string& s);

// A received IPv4 datagram, views into the frame.
struct Ipv4View {
  std::span<const uint8_t> header;   // with options
  std::span<const uint8_t> payload;  // up to the total length
  uint8_t ttl = 0;
  uint8_t protocol = 0;
  bool dont_fragment = false;
  bool first_fragment = true;  // offset 0
  uint32_t src = 0;
  uint32_t dst = 0;
  uint16_t total_length = 0;
};

// Checks version, header length, total length and header checksum, as a
// host's stack would.
std::optional<Ipv4View> parse_ipv4(std::span<const uint8_t> packet);

struct IpOut {
  uint32_t src = 0;
  uint32_t dst = 0;
  uint8_t ttl = 64;
  uint8_t protocol = kProtoIcmp;
  bool options = false;  // four bytes: NOP NOP NOP EOL
  uint16_t id = 0;
};

// IPv4 header + payload, checksummed.
Bytes build_ipv4(const IpOut& ip, std::span<const uint8_t> payload);

Bytes ethernet(const Mac& dst, const Mac& src, uint16_t type, std::span<const uint8_t> payload);

// ICMP message with its checksum; `corrupt` flips the checksum.
Bytes icmp_message(uint8_t type, uint8_t code, uint32_t rest_of_header, std::span<const uint8_t> body);
void finish_icmp(Bytes& icmp, bool corrupt);

// The quote an ICMP error carries: the offending IP header (its TTL replaced,
// checksum recomputed) and the first `payload_bytes` of its payload.
Bytes quote_datagram(const Ipv4View& dgram, uint8_t ttl, size_t payload_bytes);

// ARP for IPv4 over Ethernet, 28 bytes.
struct Arp {
  uint16_t htype = 1, ptype = kEtherIpv4;
  uint8_t hlen = 6, plen = 4;
  uint16_t op = 0;
  Mac sender_mac{};
  uint32_t sender_ip = 0;
  Mac target_mac{};
  uint32_t target_ip = 0;
};
std::optional<Arp> parse_arp(std::span<const uint8_t> payload);
Bytes build_arp(const Arp& a);

}  // namespace trelvix::lab::peer
