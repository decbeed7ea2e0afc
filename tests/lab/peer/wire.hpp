// Frame building and parsing for the lab peer: Ethernet II, ARP for IPv4,
// IPv4 and ICMP, IPv6 and ICMPv6 (whose checksum covers a pseudo-header of
// both addresses, the upper-layer length and next header 58, RFC 8200 8.1),
// with the Internet checksum (RFC 1071). Written apart from the product's
// codecs on purpose, so that the two check each other.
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
using Ip6 = std::array<uint8_t, 16>;

inline constexpr uint16_t kEtherIpv4 = 0x0800;
inline constexpr uint16_t kEtherArp = 0x0806;
inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr uint16_t kEtherIpv6 = 0x86DD;
inline constexpr uint8_t kProtoIcmp6 = 58;
inline constexpr size_t kIpv6HeaderLen = 40;
inline constexpr size_t kIpv6MinMtu = 1280;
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

// One's-complement sum of 16-bit words (RFC 1071), not yet folded or
// inverted, so that a pseudo-header and a message can be summed in turn; an
// odd last byte is the high half of a word.
inline uint32_t ones_sum(std::span<const uint8_t> data, uint32_t sum = 0) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
  if (i < data.size()) sum += static_cast<uint32_t>(data[i] << 8);
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  return sum;
}
inline uint16_t inet_checksum(std::span<const uint8_t> data) { return static_cast<uint16_t>(~ones_sum(data)); }

std::string mac_text(const Mac& m);
std::optional<Mac> parse_mac(const std::string& s);
std::string ip_text(uint32_t ip);
std::optional<uint32_t> parse_ip(const std::string& s);
std::string ip6_text(const Ip6& a);
std::optional<Ip6> parse_ip6(const std::string& s);
inline bool is_multicast(const Ip6& a) { return a[0] == 0xFF; }
inline bool is_unspecified(const Ip6& a) { return a == Ip6{}; }
// 33:33 and the address's last four bytes (RFC 2464 section 7).
Mac multicast_mac(const Ip6& group);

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

// A received IPv6 datagram, views into the frame. Hop-by-hop, routing,
// destination options and fragment headers are stepped over to find the
// upper layer (`protocol`, at `upper_offset` from the start of `datagram`).
struct Ipv6View {
  std::span<const uint8_t> datagram;  // fixed header to the end of the payload
  std::span<const uint8_t> upper;     // the upper-layer message
  size_t upper_offset = 0;
  uint8_t hop_limit = 0;
  uint8_t protocol = 0;
  bool first_fragment = true;  // unfragmented, or offset 0
  Ip6 src{};
  Ip6 dst{};
};

// Checks the version and the payload length, as a host's stack would.
std::optional<Ipv6View> parse_ipv6(std::span<const uint8_t> packet);

// IPv6 fixed header (no extension headers) + payload.
Bytes build_ipv6(const Ip6& src, const Ip6& dst, uint8_t hop_limit, uint8_t next_header,
                 std::span<const uint8_t> payload);

// ICMPv6 checksum over the pseudo-header and the message (its checksum
// field taken as it is: zero it first when computing).
uint16_t icmp6_checksum(const Ip6& src, const Ip6& dst, std::span<const uint8_t> message);
// Fills in the checksum; `corrupt` flips it.
void finish_icmp6(Bytes& icmp, const Ip6& src, const Ip6& dst, bool corrupt);

// The quote an ICMPv6 error carries: the offending datagram from its IPv6
// header on (hop limit replaced), cut to `max_bytes` (RFC 4443 2.4(c): as
// much as fits without the error exceeding the minimum MTU).
Bytes quote_datagram6(const Ipv6View& dgram, uint8_t hop_limit, size_t max_bytes);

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
