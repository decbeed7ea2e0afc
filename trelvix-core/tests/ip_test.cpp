// The IP and UDP header decoders and the raw ICMPv4 reader, on byte arrays
// in the shape the kernel delivers them.
#include <gtest/gtest.h>

#include <vector>

#include "trelvix/core/protocol/ip.hpp"

namespace trelvix::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

IpAddr ip(const char* text) { return asio::ip::make_address(text); }

// An IPv4 header: 192.0.2.1 -> 198.51.100.9, TTL 63, id 0x1234, ICMP.
const Bytes kV4 = {0x45, 0x00, 0x00, 0x54, 0x12, 0x34, 0x40, 0x00, 0x3f, 0x01, 0x00, 0x00,
                   0xc0, 0x00, 0x02, 0x01, 0xc6, 0x33, 0x64, 0x09};

// An IPv6 header: 2001:db8::1 -> 2001:db8::2, hop limit 62, UDP, 16 bytes.
const Bytes kV6 = {0x60, 0x00, 0x00, 0x00, 0x00, 0x10, 0x11, 0x3e, //
                   0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,
                   0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};

Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

TEST(IpHeader, Table) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    std::size_t header_len;
    std::uint8_t protocol, ttl;
    std::uint16_t id;
    const char* source;
    const char* destination;
    std::uint32_t total_len = 0;
  };
  Bytes v4_options = with(kV4, 0, 0x46);
  v4_options.insert(v4_options.end(), {1, 1, 1, 0});
  const Case cases[] = {
      {"ipv4", kV4, true, 20, 1, 63, 0x1234, "192.0.2.1", "198.51.100.9", 84},
      {"ipv4 with options", v4_options, true, 24, 1, 63, 0x1234, "192.0.2.1", "198.51.100.9", 84},
      {"ipv4 IHL below 5", with(kV4, 0, 0x44), false, 0, 0, 0, 0, "", ""},
      {"ipv4 IHL past the data", with(kV4, 0, 0x46), false, 0, 0, 0, 0, "", ""},
      {"ipv4 cut short", Bytes(kV4.begin(), kV4.begin() + 19), false, 0, 0, 0, 0, "", ""},
      {"ipv6", kV6, true, 40, 17, 62, 0, "2001:db8::1", "2001:db8::2", 56},
      {"ipv6 cut short", Bytes(kV6.begin(), kV6.begin() + 39), false, 0, 0, 0, 0, "", ""},
      {"version 5", with(kV6, 0, 0x50), false, 0, 0, 0, 0, "", ""},
      {"empty", {}, false, 0, 0, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto h = decode_ipv4_header(c.bytes);
    if (!h) h = decode_ipv6_header(c.bytes);
    ASSERT_EQ(h.has_value(), c.ok) << c.name;
    if (!h) continue;
    EXPECT_EQ(h->header_len, c.header_len) << c.name;
    EXPECT_EQ(h->protocol, c.protocol) << c.name;
    EXPECT_EQ(h->ttl, c.ttl) << c.name;
    EXPECT_EQ(h->id, c.id) << c.name;
    EXPECT_EQ(h->source, ip(c.source)) << c.name;
    EXPECT_EQ(h->destination, ip(c.destination)) << c.name;
    EXPECT_EQ(h->total_len, c.total_len) << c.name;
  }
  // Each decoder reads its own version only.
  EXPECT_FALSE(decode_ipv4_header(kV6).has_value());
  EXPECT_FALSE(decode_ipv6_header(kV4).has_value());
}

// Written over whatever was there: the same bytes as the hand-laid kV6.
TEST(IpHeader, WritesIpv6) {
  Bytes out(kV6.size(), 0xAA);
  write_ipv6_header(out, 16, kProtoUdp, 62, asio::ip::make_address_v6("2001:db8::1"),
                    asio::ip::make_address_v6("2001:db8::2"));
  EXPECT_EQ(out, kV6);
}

TEST(UdpHeader, PortsAndLengthOrNothing) {
  const Bytes udp = {0x9c, 0x40, 0x82, 0x9a, 0x05, 0xc8, 0xab, 0xcd, 0};
  struct Case {
    std::size_t len;
    bool ok;
  };
  for (const auto& c : {Case{9, true}, Case{8, true}, Case{7, false}, Case{0, false}}) {
    auto h = decode_udp_header(std::span(udp).first(c.len));
    ASSERT_EQ(h.has_value(), c.ok) << c.len;
    if (!h) continue;
    EXPECT_EQ(h->source_port, 40000);
    EXPECT_EQ(h->destination_port, 33434);
    EXPECT_EQ(h->length, 1480);
  }
}

// What a raw ICMPv4 socket delivers: an IPv4 header (198.51.100.2 ->
// 192.0.2.1, ICMP), then an error quoting kV4 and eight more bytes, with
// its checksum worked out by hand.
Bytes raw_error(std::uint8_t type, std::uint8_t code, std::uint16_t checksum) {
  Bytes d = {0x45, 0x00, 0x00, 0x44, 0x00, 0x01, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00,
             0xc6, 0x33, 0x64, 0x02, 0xc0, 0x00, 0x02, 0x01};
  d.insert(d.end(), {type, code, static_cast<std::uint8_t>(checksum >> 8), static_cast<std::uint8_t>(checksum), 0, 0,
                     0, 0});
  d.insert(d.end(), kV4.begin(), kV4.end());
  d.insert(d.end(), {0x9c, 0x40, 0x82, 0x9a, 0x00, 0x10, 0xab, 0xcd});
  return d;
}

Bytes flip(Bytes b, std::size_t at, std::uint8_t bit) {
  b[at] ^= bit;
  return b;
}

// The kernel hands raw sockets ICMPv4 with its checksum unchecked: one
// flipped bit anywhere in the message, or a message cut short, is refused;
// the IPv4 header is not the checksum's.
TEST(RawIcmpv4, OnlyMessagesWhoseChecksumHolds) {
  const Bytes time_exceeded = raw_error(11, 0, 0x677e);
  const Bytes unreachable = raw_error(3, 1, 0x6f7d);
  const std::size_t last = time_exceeded.size() - 1;
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
  };
  const Case cases[] = {
      {"time exceeded", time_exceeded, true},
      {"host unreachable", unreachable, true},
      {"time exceeded, a bit of the unused word flipped", flip(time_exceeded, 25, 0x04), false},
      {"host unreachable, a bit of the unused word flipped", flip(unreachable, 25, 0x04), false},
      {"time exceeded, a bit of the checksum flipped", flip(time_exceeded, 22, 0x80), false},
      {"host unreachable, a bit of the quote flipped", flip(unreachable, last, 0x01), false},
      {"cut by one byte", Bytes(time_exceeded.begin(), time_exceeded.end() - 1), false},
      {"the IPv4 header's TTL changed", with(time_exceeded, 8, 1), true},
      {"not ICMP", with(time_exceeded, 9, 17), false},
      {"no room for the ICMP header", Bytes(time_exceeded.begin(), time_exceeded.begin() + 27), false},
      {"not IPv4", with(time_exceeded, 0, 0x65), false},
  };
  for (const auto& c : cases) {
    auto r = decode_raw_icmpv4(c.bytes);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->ip.source, ip("198.51.100.2")) << c.name;
    EXPECT_EQ(r->header.type(), c.bytes[20]) << c.name;
    EXPECT_EQ(r->message.data(), c.bytes.data() + 20) << c.name;
    EXPECT_EQ(r->message.size(), c.bytes.size() - 20) << c.name;
  }
}

} // namespace
} // namespace trelvix::core
