/*
 * Builds and parses, byte by byte, the frames the peer exchanges. Incoming data goes through the
 * parse functions, which check lengths first and give nothing on a malformed packet; the IPv4 and
 * IPv6 views they return point into the caller's buffer, so that buffer must outlive them.
 * Outgoing data is built from the inside out: message, checksum, IP header, Ethernet header. ICMP
 * messages start with a zero checksum, and a separate finishing call fills it in once the bytes
 * are final. IPv4 addresses are held in host order and turned into network order only when
 * written.
 */
#include "wire.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

namespace trelvix::lab::peer {

std::string mac_text(const Mac& m) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

// The trailing %c catches leftover text: a seventh conversion makes the count 7, so
// "02:00:00:00:00:01x" is refused. A single hex digit per group is accepted.
std::optional<Mac> parse_mac(const std::string& s) {
  Mac m{};
  unsigned v[6];
  char tail;
  if (std::sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
    return std::nullopt;
  for (int i = 0; i < 6; ++i) m[i] = static_cast<uint8_t>(v[i]);
  return m;
}

std::string ip_text(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
         std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

std::optional<uint32_t> parse_ip(const std::string& s) {
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::optional<Ipv4View> parse_ipv4(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  size_t ihl = size_t{p[0] & 0x0Fu} * 4;
  if (ihl < 20 || ihl > p.size()) return std::nullopt;
  uint16_t total = be16(p, 2);
  // The frame may be longer than the datagram, as Ethernet pads short frames. With a 20-byte
  // header and a total length of 28 in a 46-byte frame payload, the view's payload is 8 bytes and
  // the padding is left out.
  if (total < ihl || total > p.size()) return std::nullopt;
  // Summed with its own checksum field in place, an intact header gives 0xFFFF, whose inverse is
  // 0.
  if (inet_checksum(p.first(ihl)) != 0) return std::nullopt;
  Ipv4View v;
  v.header = p.first(ihl);
  v.payload = p.subspan(ihl, total - ihl);
  v.total_length = total;
  v.ttl = p[8];
  v.protocol = p[9];
  uint16_t frag = be16(p, 6);
  v.dont_fragment = (frag & 0x4000) != 0;
  // Only the 13 offset bits count, so an unfragmented datagram is also a first fragment.
  v.first_fragment = (frag & 0x1FFF) == 0;
  v.src = be32(p, 12);
  v.dst = be32(p, 16);
  return v;
}

std::string ip6_text(const Ip6& a) {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

std::optional<Ip6> parse_ip6(const std::string& s) {
  Ip6 a{};
  if (::inet_pton(AF_INET6, s.c_str(), a.data()) != 1) return std::nullopt;
  return a;
}

Mac multicast_mac(const Ip6& g) { return {0x33, 0x33, g[12], g[13], g[14], g[15]}; }

std::optional<Ipv6View> parse_ipv6(std::span<const uint8_t> p) {
  if (p.size() < kIpv6HeaderLen || (p[0] >> 4) != 6) return std::nullopt;
  // The length field leaves out the fixed header: a value of 8 means 48 bytes in all. Anything
  // beyond that is cut off by the view.
  const size_t total = kIpv6HeaderLen + be16(p, 4);
  if (total > p.size()) return std::nullopt;
  Ipv6View v;
  v.datagram = p.first(total);
  v.hop_limit = p[7];
  std::memcpy(v.src.data(), &p[8], 16);
  std::memcpy(v.dst.data(), &p[24], 16);
  uint8_t next = p[6];
  size_t at = kIpv6HeaderLen;
  // Hop-by-hop (0), routing (43), destination options (60): length in
  // 8-byte units past the first 8; fragment (44): always 8 bytes.
  for (int guard = 0; guard < 8 && (next == 0 || next == 43 || next == 60 || next == 44); ++guard) {
    // The reads below need the first 8 bytes of the extension header, the least any of these types
    // occupies.
    if (at + 8 > total) return std::nullopt;
    const uint8_t following = p[at];
    if (next == 44) {
      const uint16_t off = be16(p, at + 2);
      // The offset is in the upper 13 bits; the low bit says that more fragments follow. A field
      // of 0x0001 is therefore still a first fragment.
      v.first_fragment = (off & 0xFFF8) == 0;
      at += 8;
    } else {
      // A length byte of 1 steps over 16 bytes.
      at += 8 + size_t{p[at + 1]} * 8;
    }
    next = following;
  }
  // The last header's own length may point past the datagram, and subspan must not be called with
  // such an offset. Equality is allowed and leaves an empty upper layer.
  if (at > total) return std::nullopt;
  v.protocol = next;
  v.upper_offset = at;
  v.upper = v.datagram.subspan(at);
  return v;
}

Bytes build_ipv6(const Ip6& src, const Ip6& dst, uint8_t hop_limit, uint8_t next_header,
                 std::span<const uint8_t> payload) {
  Bytes b(kIpv6HeaderLen, 0);
  b[0] = 0x60;
  put16(b, 4, static_cast<uint16_t>(payload.size()));
  b[6] = next_header;
  b[7] = hop_limit;
  std::memcpy(&b[8], src.data(), 16);
  std::memcpy(&b[24], dst.data(), 16);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

uint16_t icmp6_checksum(const Ip6& src, const Ip6& dst, std::span<const uint8_t> message) {
  Bytes pseudo;
  pseudo.insert(pseudo.end(), src.begin(), src.end());
  pseudo.insert(pseudo.end(), dst.begin(), dst.end());
  append32(pseudo, static_cast<uint32_t>(message.size()));
  append32(pseudo, kProtoIcmp6);
  // The pseudo-header is 40 bytes, an even number, so the message's 16-bit words stay aligned when
  // the first sum is carried into the second.
  return static_cast<uint16_t>(~ones_sum(message, ones_sum(pseudo)));
}

void finish_icmp6(Bytes& icmp, const Ip6& src, const Ip6& dst, bool corrupt) {
  if (icmp.size() < 4) return;
  icmp[2] = icmp[3] = 0;
  uint16_t c = icmp6_checksum(src, dst, icmp);
  // The XOR alters fixed bits, so the result differs from the right value whatever that is: 0x1234
  // becomes 0x486E.
  if (corrupt) c = static_cast<uint16_t>(c ^ 0x5A5A);
  put16(icmp, 2, c);
}

Bytes quote_datagram6(const Ipv6View& d, uint8_t hop_limit, size_t max_bytes) {
  Bytes q(d.datagram.begin(), d.datagram.begin() + static_cast<std::ptrdiff_t>(std::min(max_bytes, d.datagram.size())));
  // A very small limit can cut the quote before the hop limit at byte 7.
  if (q.size() > 7) q[7] = hop_limit;
  return q;
}

Bytes build_ipv4(const IpOut& ip, std::span<const uint8_t> payload) {
  const size_t ihl = ip.options ? 24 : 20;
  Bytes b(ihl, 0);
  b[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
  put16(b, 2, static_cast<uint16_t>(ihl + payload.size()));
  put16(b, 4, ip.id);
  b[8] = ip.ttl;
  b[9] = ip.protocol;
  put32(b, 12, ip.src);
  put32(b, 16, ip.dst);
  if (ip.options) {
    b[20] = 1;  // NOP
    b[21] = 1;
    b[22] = 1;
    b[23] = 0;  // end of options
  }
  // Must run while the checksum field is still zero and before the payload is appended, since it
  // covers the header alone.
  put16(b, 10, inet_checksum(b));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes ethernet(const Mac& dst, const Mac& src, uint16_t type, std::span<const uint8_t> payload) {
  Bytes f;
  f.reserve(kEthLen + payload.size());
  f.insert(f.end(), dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  append16(f, type);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The checksum bytes stay zero here; finish_icmp, or finish_icmp6 for ICMPv6, must be called
// before the message is sent.
Bytes icmp_message(uint8_t type, uint8_t code, uint32_t rest, std::span<const uint8_t> body) {
  Bytes m = {type, code, 0, 0};
  append32(m, rest);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

void finish_icmp(Bytes& icmp, bool corrupt) {
  if (icmp.size() < 4) return;
  icmp[2] = icmp[3] = 0;
  uint16_t c = inet_checksum(icmp);
  if (corrupt) c = static_cast<uint16_t>(c ^ 0x5A5A);
  put16(icmp, 2, c);
}

// The total length field keeps the original's value even when fewer payload bytes are quoted.
Bytes quote_datagram(const Ipv4View& d, uint8_t ttl, size_t payload_bytes) {
  Bytes q(d.header.begin(), d.header.end());
  q[8] = ttl;
  q[10] = q[11] = 0;
  put16(q, 10, inet_checksum(q));
  size_t n = std::min(payload_bytes, d.payload.size());
  q.insert(q.end(), d.payload.begin(), d.payload.begin() + static_cast<std::ptrdiff_t>(n));
  return q;
}

// Type and length fields are returned unchecked, while the offsets assume 6-byte MACs and 4-byte
// addresses. A caller that cares must look at htype, ptype, hlen and plen itself.
std::optional<Arp> parse_arp(std::span<const uint8_t> p) {
  if (p.size() < 28) return std::nullopt;
  Arp a;
  a.htype = be16(p, 0);
  a.ptype = be16(p, 2);
  a.hlen = p[4];
  a.plen = p[5];
  a.op = be16(p, 6);
  std::memcpy(a.sender_mac.data(), &p[8], 6);
  a.sender_ip = be32(p, 14);
  std::memcpy(a.target_mac.data(), &p[18], 6);
  a.target_ip = be32(p, 24);
  return a;
}

Bytes build_arp(const Arp& a) {
  Bytes b;
  append16(b, a.htype);
  append16(b, a.ptype);
  b.push_back(a.hlen);
  b.push_back(a.plen);
  append16(b, a.op);
  b.insert(b.end(), a.sender_mac.begin(), a.sender_mac.end());
  append32(b, a.sender_ip);
  b.insert(b.end(), a.target_mac.begin(), a.target_mac.end());
  append32(b, a.target_ip);
  return b;
}

}  // namespace trelvix::lab::peer
