// ICMPv4 codec: exact wire bytes, the RFC 1071 checksum, decoding errors.
// The errors that quote a datagram are tested with ICMPv6's, whose shape
// they share (icmpv6_test.cpp).
#include <algorithm>

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "trelvix/core/protocol/icmp.hpp"

namespace {

using namespace trelvix::core;
using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return b;
}

// An echo request carrying `payload`, written the way ping's sender writes
// it: over a buffer whose header bytes hold stale data.
Bytes request(std::uint16_t identifier, std::uint16_t sequence, const Bytes& payload) {
  Bytes message(8, 0xAA);
  message.insert(message.end(), payload.begin(), payload.end());
  IcmpEchoPacket::write_request(message, identifier, sequence);
  return message;
}

// Captured bytes: the example of RFC 1071 section 3 and the two messages
// whose encodings are fixed for this program.
TEST(IcmpChecksum, KnownVectors) {
  EXPECT_EQ(internet_sum(Bytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}), 0xddf2);
  EXPECT_EQ(internet_checksum(Bytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}), 0x220d);
  // An odd trailing byte is the high byte of a last word.
  EXPECT_EQ(internet_sum(Bytes{0x12, 0x34, 0x56}), 0x1234 + 0x5600);
  EXPECT_EQ(internet_sum(Bytes{}), 0);
  // Carries wrap around: 0xffff + 0x0002 folds to 0x0002.
  EXPECT_EQ(internet_sum(Bytes{0xff, 0xff, 0x00, 0x02}), 0x0002);

  EXPECT_EQ(request(0x1234, 1, {}),
            (Bytes{0x08, 0x00, 0xE5, 0xCA, 0x12, 0x34, 0x00, 0x01}));
  const auto ts = IcmpTimestampHeader::timestamp_request(1, 2, 0).to_bytes_with_checksum();
  EXPECT_EQ(Bytes(ts.begin(), ts.end()),
            (Bytes{0x0D, 0x00, 0xF2, 0xFC, 0x00, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The word-wise sum against the definition (16-bit big-endian words, end-
// around carry) for every length up to 80 and from 0 to 7 bytes before the
// first word, with all-ones data so that every wide add carries.
TEST(IcmpChecksum, MatchesTheDefinitionAtEveryLengthAndOffset) {
  const auto definition = [](const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; i += 2) {
      sum += static_cast<std::uint32_t>(p[i] << 8) + (i + 1 < n ? p[i + 1] : 0);
      sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
  };
  for (const std::uint8_t fill : {std::uint8_t{0xFF}, std::uint8_t{0xA5}}) {
    Bytes data(88, fill);
    for (std::size_t i = 0; i < data.size(); i += 5) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (std::size_t offset = 0; offset < 8; ++offset) {
      for (std::size_t len = 0; len <= 80; ++len) {
        EXPECT_EQ(internet_sum(std::span(data).subspan(offset, len)), definition(data.data() + offset, len))
            << "offset " << offset << " length " << len;
      }
    }
  }
}

// Requests for payload lengths around word boundaries, odd ones included,
// are accepted by the check readers use and keep their payload; flipping
// any single bit must fail the checksum.
TEST(IcmpEcho, RoundTripAndEveryBitFlipDetected) {
  for (std::size_t len : {0u, 1u, 2u, 7u, 8u, 55u, 56u, 1471u}) {
    const auto payload = pattern(len);
    const auto wire = request(0xBEEF, 0xFFFF, payload);
    ASSERT_EQ(wire.size(), 8 + len);
    EXPECT_EQ(wire[0], 8);
    EXPECT_EQ(wire[1], 0);
    EXPECT_EQ(internet_sum(wire), 0xFFFF) << len;
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), wire.begin() + 8)) << len;

    auto back = IcmpEchoPacket::verified_header(wire);
    ASSERT_TRUE(back.has_value()) << len << ": " << back.error().display();
    EXPECT_EQ(back->type(), 8);
    EXPECT_EQ(back->get_identifier(), 0xBEEF);
    EXPECT_EQ(back->get_sequence(), 0xFFFF);

    if (len > 56) continue; // the short ones cover every bit position class
    for (std::size_t bit = 0; bit < wire.size() * 8; ++bit) {
      auto bad = wire;
      bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      auto r = IcmpEchoPacket::verified_header(bad);
      ASSERT_FALSE(r.has_value()) << "len " << len << " bit " << bit;
      EXPECT_EQ(r.error().display(), "Invalid packet: Invalid checksum");
    }
  }
}

TEST(IcmpDecode, LengthErrors) {
  auto short_echo = IcmpEchoPacket::verified_header(Bytes(7, 0));
  ASSERT_FALSE(short_echo.has_value());
  EXPECT_EQ(short_echo.error().display(), "Invalid packet: Packet too short");
  EXPECT_TRUE(IcmpEchoPacket::verified_header(request(1, 2, {})).has_value());

  auto h7 = IcmpHeader::from_bytes(Bytes(7, 0));
  ASSERT_FALSE(h7.has_value());
  EXPECT_EQ(h7.error().kind(), Error::Kind::InvalidPacket);
  EXPECT_EQ(h7.error().display(), "Invalid packet: ICMP header too short: 7 bytes, expected 8");
  // The header decoder does not look at the checksum, and ignores extra bytes.
  auto h = IcmpHeader::from_bytes(Bytes{11, 0, 0xde, 0xad, 0xab, 0xcd, 0x00, 0x09, 0xff});
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->type(), 11);
  EXPECT_EQ(h->get_identifier(), 0xabcd);
  EXPECT_EQ(h->get_sequence(), 9);

  auto t19 = IcmpTimestampHeader::from_bytes(Bytes(19, 0));
  ASSERT_FALSE(t19.has_value());
  EXPECT_EQ(t19.error().display(), "Invalid packet: ICMP timestamp header too short: 19 bytes, expected 20");
  auto t20 = IcmpTimestampHeader::from_bytes(
      Bytes{14, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 3, 0x05, 0x26, 0x5C, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_TRUE(t20.has_value());
  EXPECT_EQ(t20->get_identifier(), 1);
  EXPECT_EQ(t20->get_sequence(), 2);
  EXPECT_EQ(t20->get_originate(), 3u);
  EXPECT_EQ(t20->get_receive(), 86'400'000u);
  EXPECT_EQ(t20->get_transmit(), 0xFFFFFFFFu);
}

// The checksum of a timestamp message ignores whatever the field holds.
TEST(IcmpTimestamp, ChecksumIgnoresStaleField) {
  Bytes wire{13, 0, 0x77, 0x77, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto h = IcmpTimestampHeader::from_bytes(wire);
  ASSERT_TRUE(h.has_value());
  const auto out = h->to_bytes_with_checksum();
  EXPECT_EQ(out[2], 0xF2);
  EXPECT_EQ(out[3], 0xFC);
}

} // namespace
