// ICMPv6 codec on byte arrays laid out as RFC 4443 and RFC 4861 draw them:
// the pseudo-header checksum, echo, neighbour solicitation and
// advertisement, the solicited-node group and its Ethernet address; and the
// errors of both ICMP versions, which share their shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "trelvix/core/protocol/bytes.hpp"
#include "trelvix/core/protocol/icmpv6.hpp"
#include "trelvix/core/protocol/ip.hpp"

namespace trelvix::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using asio::ip::make_address_v6;

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

const Bytes kTarget = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}; // 2001:db8::2
const MacAddr kOurMac(MacAddr::Bytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x01});

// Worked by hand in 16-bit words. Pseudo-header of 2001:db8::1 ->
// ff02::1:ff00:2: 2001 + 0db8 + 0001 + ff02 + 0001 + ff00 + 0002 = 0x22bbf,
// plus the length and next header 58 (0x3a). The solicitation: 8700 + 2001
// + 0db8 + 0002 = 0xb4bb, and with the option 0101 0200 0000 0001 another
// 0x0302.
//   no option: 0x22bbf + 0x18 + 0x3a + 0xb4bb = 0x2e0cc -> e0ce -> ~ 0x1f31
//   option:    0x22bbf + 0x20 + 0x3a + 0xb7bd = 0x2e3d6 -> e3d8 -> ~ 0x1c27
TEST(NeighbourSolicitation, EncodesWithAndWithoutSourceLinkLayerAddress) {
  const auto source = make_address_v6("2001:db8::1");
  const auto group = make_address_v6("ff02::1:ff00:2");
  struct Case {
    const char* name;
    std::optional<MacAddr> mac;
    Bytes option;
    std::uint16_t checksum;
  };
  const Case cases[] = {
      {"without option", std::nullopt, {}, 0x1f31},
      {"with source link-layer address", kOurMac, {0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 0x1c27},
  };
  for (const auto& c : cases) {
    NeighbourSolicitation ns(make_address_v6("2001:db8::2"), c.mac);
    const Bytes head = {135, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(ns.bytes().begin(), ns.bytes().end()), cat(cat(head, kTarget), c.option)) << c.name;

    ns.set_checksum(source, group);
    const Bytes sent(ns.bytes().begin(), ns.bytes().end());
    EXPECT_EQ(load_be16(sent, 2), c.checksum) << c.name;
    // A sound message sums to 0 with its checksum in place; another
    // destination does not.
    EXPECT_EQ(icmpv6_checksum(source, group, sent), 0) << c.name;
    EXPECT_NE(icmpv6_checksum(source, make_address_v6("ff02::1:ff00:3"), sent), 0) << c.name;
    // Setting it again starts from a zero field.
    ns.set_checksum(source, group);
    EXPECT_EQ(load_be16(ns.bytes(), 2), c.checksum) << c.name;
  }
}

// An odd length: the last byte is the high byte of a word. ::1 -> ::1,
// 9 bytes: 1 + 1 + 9 + 0x3a, then 8000 + 1234 + 0001 + ab00: 0x13d7a ->
// 3d7b -> ~ 0xc284.
TEST(Icmpv6Checksum, OddLengthMessage) {
  const auto lo = make_address_v6("::1");
  EXPECT_EQ(icmpv6_checksum(lo, lo, Bytes{0x80, 0, 0, 0, 0x12, 0x34, 0, 1, 0xab}), 0xc284);
}

// A solicited advertisement (S, O) from 2001:db8::2 with its link-layer
// address 0a:1b:2c:3d:4e:5f.
const Bytes kNaHead = {136, 0, 0x12, 0x34, 0x60, 0, 0, 0};
const Bytes kTargetOption = {0x02, 0x01, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
const Bytes kNa = cat(cat(kNaHead, kTarget), kTargetOption);

TEST(NeighbourAdvertisement, Decode) {
  const Bytes source_option = {0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
  const Bytes mtu_option = {0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05, 0xdc};
  const Bytes two_units = {0x02, 0x02, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes bare = cat(kNaHead, kTarget);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error; // nullptr: decodes
    bool router = false, solicited = true, override = true;
    const char* mac = "0A:1B:2C:3D:4E:5F";
  };
  const Case cases[] = {
      {"solicited, override, target option", kNa, nullptr},
      {"router only, no option", with(bare, 4, 0x80), nullptr, true, false, false, nullptr},
      {"the reserved bits are not flags", with(with(kNa, 4, 0x1f), 7, 0xff), nullptr, false, false, false},
      {"other types skipped", cat(cat(cat(bare, source_option), mtu_option), kTargetOption), nullptr},
      {"the first target option counts", cat(kNa, with(kTargetOption, 7, 0x60)), nullptr},
      {"a longer target option is not Ethernet's", cat(bare, two_units), nullptr, false, true, true, nullptr},
      {"option of length 0", cat(bare, with(kTargetOption, 1, 0)),
       "Invalid packet: Neighbour discovery option of length 0"},
      {"option of length 0 after a sound one", cat(kNa, with(mtu_option, 1, 0)),
       "Invalid packet: Neighbour discovery option of length 0"},
      {"option cut short", Bytes(kNa.begin(), kNa.end() - 3),
       "Invalid packet: Neighbour discovery option truncated: 5 of 8 bytes"},
      {"option longer than what is left", cat(bare, with(kTargetOption, 1, 2)),
       "Invalid packet: Neighbour discovery option truncated: 8 of 16 bytes"},
      {"a lone byte after the options", cat(kNa, {0x02}),
       "Invalid packet: Neighbour discovery option truncated: 1 of 8 bytes"},
      {"too short", Bytes(kNa.begin(), kNa.begin() + 23),
       "Invalid packet: Neighbour advertisement too short: 23 bytes"},
      {"a solicitation", with(kNa, 0, 135), "Invalid packet: Not a neighbour advertisement: type 135, code 0"},
      {"code 1", with(kNa, 1, 1), "Invalid packet: Not a neighbour advertisement: type 136, code 1"},
  };
  for (const auto& c : cases) {
    const auto na = NeighbourAdvertisement::decode(c.bytes);
    if (c.error) {
      ASSERT_FALSE(na.has_value()) << c.name;
      EXPECT_EQ(na.error().display(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(na.has_value()) << c.name << ": " << na.error().display();
    EXPECT_EQ(na->router, c.router) << c.name;
    EXPECT_EQ(na->solicited, c.solicited) << c.name;
    EXPECT_EQ(na->override, c.override) << c.name;
    EXPECT_EQ(na->target, make_address_v6("2001:db8::2")) << c.name;
    ASSERT_EQ(na->target_link_layer.has_value(), c.mac != nullptr) << c.name;
    if (c.mac) {
      EXPECT_EQ(na->target_link_layer->to_string(), c.mac) << c.name;
    }
  }
}

TEST(SolicitedNode, GroupAndEthernetAddress) {
  struct Case {
    const char* target;
    const char* group;
    const char* mac;
  };
  const Case cases[] = {
      {"2001:db8::2", "ff02::1:ff00:2", "33:33:FF:00:00:02"},
      {"2001:db8::aabb:ccdd:eeff", "ff02::1:ffdd:eeff", "33:33:FF:DD:EE:FF"},
      {"fe80::1%1", "ff02::1:ff00:1%1", "33:33:FF:00:00:01"},
      {"::", "ff02::1:ff00:0", "33:33:FF:00:00:00"},
  };
  for (const auto& c : cases) {
    const auto group = solicited_node_address(make_address_v6(c.target));
    EXPECT_EQ(group, make_address_v6(c.group)) << c.target;
    EXPECT_EQ(group.scope_id(), make_address_v6(c.target).scope_id()) << c.target;
    EXPECT_EQ(multicast_mac(group).to_string(), c.mac) << c.target;
  }
  // Any group maps by its last four bytes: all nodes.
  EXPECT_EQ(multicast_mac(make_address_v6("ff02::1")).to_string(), "33:33:00:00:00:01");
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
