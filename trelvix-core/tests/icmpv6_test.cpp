// ICMPv6 codec on byte arrays laid out as RFC 4443 draws them: echo; and
// the errors of both ICMP versions, which share their shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "trelvix/core/protocol/icmpv6.hpp"
#include "trelvix/core/protocol/ip.hpp"

namespace trelvix::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using asio::ip::make_address_v6;

Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

// A request written over stale bytes keeps the payload and leaves the
// checksum to the kernel; the reader takes any 8 bytes or more.
TEST(Icmpv6Echo, RequestAndReplyHeader) {
  Bytes message = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 1, 2, 3};
  Icmpv6EchoPacket::write_request(message, 0xbeef, 0x0102);
  EXPECT_EQ(message, (Bytes{128, 0, 0, 0, 0xbe, 0xef, 0x01, 0x02, 1, 2, 3}));

  const auto reply = Icmpv6EchoPacket::header(with(message, 0, 129));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type(), icmpv6::kEchoReply);
  EXPECT_EQ(reply->get_identifier(), 0xbeef);
  EXPECT_EQ(reply->get_sequence(), 0x0102);

  const auto short_reply = Icmpv6EchoPacket::header(Bytes(message.begin(), message.begin() + 7));
  ASSERT_FALSE(short_reply.has_value());
  EXPECT_EQ(short_reply.error().display(), "Invalid packet: ICMP header too short: 7 bytes, expected 8");
}

// An IPv4 header: 192.0.2.1 -> 198.51.100.9, TTL 63, id 0x1234, ICMP.
const Bytes kV4 = {0x45, 0x00, 0x00, 0x54, 0x12, 0x34, 0x40, 0x00, 0x3f, 0x01, 0x00, 0x00,
                   0xc0, 0x00, 0x02, 0x01, 0xc6, 0x33, 0x64, 0x09};

// An IPv6 header: 2001:db8::1 -> 2001:db8::2, hop limit 62, UDP, 16 bytes.
const Bytes kV6 = {0x60, 0x00, 0x00, 0x00, 0x00, 0x10, 0x11, 0x3e, //
                   0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,
                   0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};

// The errors of both versions share their shape: side by side here.
TEST(IcmpErrors, ReadTheirHeaderAndQuote) {
  // Time exceeded (v4) quoting kV4; packet too big (v6) with MTU 1280
  // quoting kV6 and 8 bytes of UDP.
  Bytes v4 = {11, 0, 0xf4, 0xff, 0, 0, 0, 0};
  v4.insert(v4.end(), kV4.begin(), kV4.end());
  v4.insert(v4.end(), 8, 0);
  Bytes v6 = {2, 0, 0x12, 0x34, 0, 0, 0x05, 0x00};
  v6.insert(v6.end(), kV6.begin(), kV6.end());
  v6.insert(v6.end(), 8, 0);

  auto e4 = decode_icmp_error(v4);
  ASSERT_TRUE(e4.has_value());
  EXPECT_EQ(e4->type, 11);
  EXPECT_EQ(e4->quoted.size(), 28u);
  EXPECT_EQ(decode_ipv4_header(e4->quoted)->id, 0x1234);

  auto e6 = decode_icmpv6_error(v6);
  ASSERT_TRUE(e6.has_value());
  EXPECT_EQ(e6->type, 2);
  EXPECT_EQ(e6->rest, 1280u);
  EXPECT_EQ(decode_ipv6_header(e6->quoted)->destination, make_address_v6("2001:db8::2"));

  // Every error type of each version, and the types around them.
  for (const int type : {3, 4, 12}) EXPECT_TRUE(decode_icmp_error(with(v4, 0, type)).has_value()) << type;
  for (const int type : {1, 3, 4}) EXPECT_TRUE(decode_icmpv6_error(with(v6, 0, type)).has_value()) << type;
  for (const int type : {2, 5, 8, 13}) EXPECT_FALSE(decode_icmp_error(with(v4, 0, type)).has_value()) << type;
  for (const int type : {0, 5, 128}) EXPECT_FALSE(decode_icmpv6_error(with(v6, 0, type)).has_value()) << type;
  // Not errors, or no room for the quoted header.
  EXPECT_FALSE(decode_icmp_error(with(v4, 0, 0)).has_value());      // echo reply
  EXPECT_FALSE(decode_icmpv6_error(with(v6, 0, 129)).has_value());  // echo reply
  EXPECT_FALSE(decode_icmpv6_error(with(v6, 0, 11)).has_value());   // an ICMPv4 type number
  EXPECT_FALSE(decode_icmp_error(Bytes(v4.begin(), v4.begin() + 27)).has_value());
  EXPECT_FALSE(decode_icmpv6_error(Bytes(v6.begin(), v6.begin() + 47)).has_value());
}

TEST(IcmpErrors, Wording) {
  struct Case {
    bool v6;
    std::uint8_t type, code;
    std::uint32_t rest;
    const char* text;
  };
  const Case cases[] = {
      {false, 11, 0, 0, "Time to live exceeded"},
      {false, 3, 1, 0, "Destination Host Unreachable"},
      {false, 3, 4, 1400, "Frag needed and DF set (mtu = 1400)"},
      {false, 3, 13, 0, "Packet filtered"},
      {false, 3, 99, 0, "Destination unreachable, code 99"},
      {true, 3, 0, 0, "Time exceeded: Hop limit"},
      {true, 1, 3, 0, "Destination unreachable: Address unreachable"},
      {true, 1, 1, 0, "Destination unreachable: Administratively prohibited"},
      {true, 1, 42, 0, "Destination unreachable: code 42"},
      {true, 2, 0, 1280, "Packet too big: mtu=1280"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v6 ? describe_icmpv6_error(c.type, c.code, c.rest) : describe_icmp_error(c.type, c.code, c.rest),
              c.text);
  }
}

} // namespace
} // namespace trelvix::core
