/*
 * Checks the ARP packet codec against exact bytes, and the text form of MAC addresses. Most packet
 * tests take the reply from reply_bytes(), change some bytes or the length, and decode the result.
 * Failures come at two separate stages: a short buffer is refused by from_bytes, while an unknown
 * opcode passes it and is refused by get_operation.
 */
#include "trelvix/core/protocol/arp.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelvix::core {
namespace {

using asio::ip::make_address_v4;
using Bytes = std::vector<std::uint8_t>;

const MacAddr kMac(MacAddr::Bytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x01});

// A reply from 192.0.2.1 (0a:1b:2c:3d:4e:5f) to 192.0.2.10 (02:00:00:00:00:01).
Bytes reply_bytes() {
  // Multi-byte numbers are big-endian. The opcode is at offset 6, the sender MAC at 8, sender IP
  // at 14, target MAC at 18 and target IP at 24, which makes 28 bytes. Tests below patch bytes by
  // these offsets, so the layout must not move.
  return {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f,
          0xc0, 0x00, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0xc0, 0x00, 0x02, 0x0a};
}

TEST(ArpPacket, RequestEncodesTheWireImage) {
  const auto p = ArpPacket::request(kMac, make_address_v4("192.0.2.10"), make_address_v4("192.0.2.1"));
  const Bytes expected{0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01,  // header, opcode 1
                       0x02, 0x00, 0x00, 0x00, 0x00, 0x01,              // sender MAC
                       0xC0, 0x00, 0x02, 0x0A,                          // sender IP
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // target MAC
                       0xC0, 0x00, 0x02, 0x01};                         // target IP
  EXPECT_EQ(Bytes(p.to_bytes().begin(), p.to_bytes().end()), expected);
  EXPECT_EQ(p.get_operation().value(), ArpOperation::Request);
}

TEST(ArpPacket, DecodesEveryField) {
  const auto data = reply_bytes();
  const auto p = ArpPacket::from_bytes(data);
  // The message is evaluated only on failure, so error() is read only when there is one.
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_EQ(p->hardware_type(), 1);
  EXPECT_EQ(p->protocol_type(), 0x0800);
  EXPECT_EQ(p->hardware_len(), 6);
  EXPECT_EQ(p->protocol_len(), 4);
  EXPECT_EQ(p->get_operation().value(), ArpOperation::Reply);
  EXPECT_EQ(p->sender_mac().to_string(), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(p->sender_ip(), make_address_v4("192.0.2.1"));
  EXPECT_EQ(p->target_mac(), kMac);
  EXPECT_EQ(p->target_ip(), make_address_v4("192.0.2.10"));
  // Encoding the decoded packet again must give the input back, which shows that no field was lost
  // or altered.
  EXPECT_EQ(Bytes(p->to_bytes().begin(), p->to_bytes().end()), data);
}

struct LengthCase {
  std::size_t len;
  bool ok;
};

class ArpLength : public testing::TestWithParam<LengthCase> {};

// 46 is the payload of a minimum-size Ethernet frame: the fill must be ignored.
TEST_P(ArpLength, OnlyTheFirst28BytesMatter) {
  auto data = reply_bytes();
  // Cuts or extends the reply: 27 loses the last byte of the target IP, 46 gains 18 bytes of 0xEE.
  data.resize(GetParam().len, 0xEE);
  const auto p = ArpPacket::from_bytes(data);
  if (GetParam().ok) {
    ASSERT_TRUE(p.has_value());
    // Compared with a fresh reply, because data now carries the fill as well.
    const auto want = reply_bytes();
    EXPECT_EQ(Bytes(p->to_bytes().begin(), p->to_bytes().end()), want);
  } else {
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind(), Error::Kind::InvalidPacket);
    EXPECT_EQ(p.error().display(), "Invalid packet: ARP packet too short: " + std::to_string(GetParam().len) + " bytes");
  }
}

// 27 and 28 sit on either side of the limit.
INSTANTIATE_TEST_SUITE_P(Lengths, ArpLength,
                         testing::Values(LengthCase{0, false}, LengthCase{1, false}, LengthCase{27, false},
                                         LengthCase{28, true}, LengthCase{46, true}, LengthCase{1500, true}));

struct OpcodeCase {
  std::uint8_t hi, lo;
  std::optional<ArpOperation> op; // nothing: unknown
  // Compared only when op is empty; the accepted cases leave it blank.
  std::string error;
};

class ArpOpcode : public testing::TestWithParam<OpcodeCase> {};

TEST_P(ArpOpcode, MapsOneToFourAndRefusesTheRest) {
  auto data = reply_bytes();
  data[6] = GetParam().hi;
  data[7] = GetParam().lo;
  // value() would throw if decoding failed, so this also shows that from_bytes lets an unknown
  // opcode through.
  const auto op = ArpPacket::from_bytes(data).value().get_operation();
  if (GetParam().op) {
    ASSERT_TRUE(op.has_value()) << op.error().display();
    EXPECT_EQ(*op, *GetParam().op);
  } else {
    ASSERT_FALSE(op.has_value());
    EXPECT_EQ(op.error().kind(), Error::Kind::Protocol);
    EXPECT_EQ(op.error().display(), GetParam().error);
  }
}

// The pair 1, 0 checks the byte order: read big-endian it is 256 and refused, while swapped bytes
// would give 1, a valid request.
INSTANTIATE_TEST_SUITE_P(
    Opcodes, ArpOpcode,
    testing::Values(OpcodeCase{0, 1, ArpOperation::Request, ""}, OpcodeCase{0, 2, ArpOperation::Reply, ""},
                    OpcodeCase{0, 3, ArpOperation::RarpRequest, ""}, OpcodeCase{0, 4, ArpOperation::RarpReply, ""},
                    OpcodeCase{0, 0, std::nullopt, "Protocol error: Unknown ARP opcode: 0"},
                    OpcodeCase{0, 5, std::nullopt, "Protocol error: Unknown ARP opcode: 5"},
                    OpcodeCase{1, 0, std::nullopt, "Protocol error: Unknown ARP opcode: 256"},
                    OpcodeCase{0xff, 0xff, std::nullopt, "Protocol error: Unknown ARP opcode: 65535"}));

TEST(ArpPacket, AcceptsForeignHardwareAndProtocolTypes) {
  // IEEE 802 hardware, IPv6 protocol type, odd lengths: taken as they come.
  auto data = reply_bytes();
  data[0] = 0x00;
  data[1] = 0x06;
  data[2] = 0x86;
  data[3] = 0xdd;
  data[4] = 8;
  data[5] = 16;
  const auto p = ArpPacket::from_bytes(data);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->hardware_type(), 6);
  EXPECT_EQ(p->protocol_type(), 0x86dd);
  EXPECT_EQ(p->hardware_len(), 8);
  EXPECT_EQ(p->protocol_len(), 16);
  EXPECT_EQ(p->get_operation().value(), ArpOperation::Reply);
  // The address is still read at offset 14, although the stated hardware length of 8 would put it
  // at 16: the length fields are reported but do not move the other fields.
  EXPECT_EQ(p->sender_ip(), make_address_v4("192.0.2.1"));
}

TEST(MacAddr, PrintsUpperCaseZeroPaddedHex) {
  // Bytes below 0x10 check the padding: 0x0a must print as 0A, not A.
  const std::pair<MacAddr::Bytes, std::string> cases[] = {
      {{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, "0A:1B:2C:3D:4E:5F"},
      {{0, 0, 0, 0, 0, 0}, "00:00:00:00:00:00"},
      {{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, "00:1A:2B:3C:4D:5E"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "FF:FF:FF:FF:FF:FF"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(MacAddr(bytes).to_string(), text);
  EXPECT_EQ(MacAddr::broadcast().to_string(), "FF:FF:FF:FF:FF:FF");
}

} // namespace
} // namespace trelvix::core
