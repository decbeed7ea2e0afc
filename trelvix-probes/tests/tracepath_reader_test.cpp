// Decoding of received ICMP datagrams and matching of their quoted probe,
// as tables of crafted byte arrays.
#include "trelvix/probes/tracepath/reader.hpp"

#include "trelvix/core/protocol/bytes.hpp"
#include "trelvix/core/protocol/icmp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trelvix::probes::tracepath {
namespace {

using Bytes = std::vector<std::uint8_t>;

const core::IpAddr kRouter = asio::ip::make_address("198.18.1.1");
const core::IpAddr kDest = asio::ip::make_address("198.18.9.9");
constexpr std::uint16_t kLocalPort = 40000;

// A quoted probe: IPv4 header (with `options` extra bytes) + UDP header.
Bytes quoted_probe(std::uint16_t sport = kLocalPort, std::uint8_t proto = 17, std::size_t options = 0,
                   std::uint32_t dst = 0xC6120909 /* 198.18.9.9 */) {
  Bytes q(20 + options + 8, 0);
  q[0] = static_cast<std::uint8_t>(0x40 | ((20 + options) / 4));
  q[8] = 1;
  q[9] = proto;
  q[12] = 198; q[13] = 18; q[14] = 0; q[15] = 1;
  q[16] = static_cast<std::uint8_t>(dst >> 24);
  q[17] = static_cast<std::uint8_t>(dst >> 16);
  q[18] = static_cast<std::uint8_t>(dst >> 8);
  q[19] = static_cast<std::uint8_t>(dst);
  const std::size_t u = 20 + options;
  q[u] = static_cast<std::uint8_t>(sport >> 8);
  q[u + 1] = static_cast<std::uint8_t>(sport);
  q[u + 2] = 0x82; q[u + 3] = 0x9a; // 33434
  return q;
}

// An IPv4 datagram with header length `ihl_words` * 4 holding an ICMP
// message: type, code, checksum, 4 "rest" bytes, then `body`. The IP header
// is zero-padded but for the length nibble and the protocol.
Bytes datagram(std::uint8_t type, std::uint8_t code, Bytes rest, const Bytes& body, std::uint8_t ihl_words = 5,
               std::uint8_t protocol = 1) {
  Bytes d(std::max<std::size_t>(static_cast<std::size_t>(ihl_words) * 4, 10), 0);
  d[0] = static_cast<std::uint8_t>(0x40 | ihl_words);
  d[9] = protocol;
  const std::size_t at = d.size();
  d.insert(d.end(), {type, code, 0, 0});
  d.insert(d.end(), rest.begin(), rest.end());
  d.insert(d.end(), body.begin(), body.end());
  core::store_be16(d, at + 2, core::internet_checksum(std::span(d).subspan(at)));
  return d;
}

Bytes cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// One bit of byte `at` flipped: the checksum no longer holds.
Bytes flip(Bytes b, std::size_t at, std::uint8_t bit) {
  b[at] ^= bit;
  return b;
}

struct DecodeCase {
  const char* name;
  Bytes bytes;
  core::IpAddr sender;
  bool decoded;
  std::optional<std::uint32_t> mtu;
  bool port_unreachable;
  std::size_t quoted_len;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, Decodes) {
  const auto& c = GetParam();
  auto r = decode_icmp_datagram(c.bytes, c.sender);
  ASSERT_EQ(r.has_value(), c.decoded);
  if (!r) return;
  EXPECT_EQ(r->mtu, c.mtu);
  EXPECT_EQ(r->port_unreachable, c.port_unreachable);
  EXPECT_EQ(r->quoted.size(), c.quoted_len);
  EXPECT_EQ(r->source, c.sender);
  // The quoted bytes are the tail of the datagram, untouched.
  EXPECT_TRUE(std::equal(r->quoted.begin(), r->quoted.end(), c.bytes.end() - static_cast<long>(c.quoted_len)));
}

const Bytes kZero4{0, 0, 0, 0};
const Bytes kMtu1492{0, 0, 0x05, 0xD4};

INSTANTIATE_TEST_SUITE_P(
    Datagrams, DecodeTable,
    ::testing::Values(
        DecodeCase{"TimeExceeded", datagram(11, 0, kZero4, quoted_probe()), kRouter, true, {}, false, 28},
        DecodeCase{"Short27", cut(datagram(11, 0, kZero4, quoted_probe()), 27), kRouter, false, {}, false, 0},
        // A quote without room for an IPv4 header cannot be about a probe.
        DecodeCase{"NoQuote", datagram(11, 0, kZero4, {}), kRouter, false, {}, false, 0},
        DecodeCase{"QuoteOf19", datagram(11, 0, kZero4, cut(quoted_probe(), 19)), kRouter, false, {}, false, 0},
        DecodeCase{"QuoteOf20", datagram(11, 0, kZero4, cut(quoted_probe(), 20)), kRouter, true, {}, false, 20},
        DecodeCase{"NotIcmp", datagram(11, 0, kZero4, quoted_probe(), 5, 17), kRouter, false, {}, false, 0},
        // Header length 60 points past a 40-byte datagram.
        DecodeCase{"HeaderPastData", cut(datagram(11, 0, kZero4, Bytes(40, 0), 15), 40), kRouter, false, {}, false, 0},
        // A header length below the IPv4 minimum is no IPv4 header.
        DecodeCase{"HeaderTooShort", datagram(11, 0, kZero4, quoted_probe(), 2), kRouter, false, {}, false, 0},
        DecodeCase{"UnknownType", datagram(42, 0, kZero4, quoted_probe()), kRouter, false, {}, false, 0},
        DecodeCase{"EchoReply", datagram(0, 0, kZero4, quoted_probe()), kRouter, false, {}, false, 0},
        DecodeCase{"Redirect", datagram(5, 1, kZero4, quoted_probe()), kRouter, false, {}, false, 0},
        DecodeCase{"FragNeeded", datagram(3, 4, kMtu1492, quoted_probe()), kRouter, true, 1492, false, 28},
        DecodeCase{"FragNeededMtu0", datagram(3, 4, kZero4, quoted_probe()), kRouter, true, 0, false, 28},
        DecodeCase{"PortUnreachable", datagram(3, 3, kZero4, quoted_probe()), kDest, true, {}, true, 28},
        DecodeCase{"HostUnreachable", datagram(3, 1, kZero4, quoted_probe()), kRouter, true, {}, false, 28},
        // The reply's own IP options shift the ICMP message, not the quote.
        DecodeCase{"ReplyWithOptions", datagram(11, 0, kZero4, quoted_probe(), 6), kRouter, true, {}, false, 28},
        DecodeCase{"Ipv6Sender", datagram(11, 0, kZero4, quoted_probe()), asio::ip::make_address("2001:db8::1"),
                   false, {}, false, 0},
        // The raw socket hands the checksum over unchecked: one flipped bit
        // where nothing else would notice (the unused word, the checksum, a
        // quoted byte past the ports) and it is no answer.
        DecodeCase{"TimeExceededUnusedBitFlipped", flip(datagram(11, 0, kZero4, quoted_probe()), 25, 0x01), kRouter,
                   false, {}, false, 0},
        DecodeCase{"TimeExceededChecksumBitFlipped", flip(datagram(11, 0, kZero4, quoted_probe()), 22, 0x80),
                   kRouter, false, {}, false, 0},
        DecodeCase{"PortUnreachableQuoteBitFlipped", flip(datagram(3, 3, kZero4, quoted_probe()), 55, 0x02), kDest,
                   false, {}, false, 0},
        DecodeCase{"FragNeededUnusedBitFlipped", flip(datagram(3, 4, kMtu1492, quoted_probe()), 24, 0x20), kRouter,
                   false, {}, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// What ends a trace, the TTL the answer came with, and the quoted
// identification that names the probe.
TEST(TracepathReader, VerdictTtlAndQuotedId) {
  struct Case {
    std::uint8_t type, code;
    bool ends;
  };
  const Case cases[] = {{11, 0, false}, {3, 3, false}, {3, 4, false}, {3, 0, true},
                        {3, 1, true},   {3, 13, true}, {3, 15, true}};
  for (const auto& c : cases) {
    auto quote = quoted_probe();
    quote[4] = 0x12;
    quote[5] = 0x34;
    auto bytes = datagram(c.type, c.code, kZero4, quote);
    bytes[8] = 61;
    auto r = decode_icmp_datagram(bytes, kRouter);
    ASSERT_TRUE(r) << int{c.type} << "/" << int{c.code};
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->ttl, 61);
    EXPECT_EQ(ends_path(*r), c.ends) << int{c.type} << "/" << int{c.code};
    EXPECT_EQ(quoted_ip_id(*r), 0x1234);
  }
}

// IPv6: what the kernel queued about a probe. Which messages answer, which
// end the trace, and the counter the quote carries.
TEST(TracepathReader, QueuedIcmpv6Errors) {
  const core::IpAddr router6 = asio::ip::make_address("2001:db8:ff::1");
  const Bytes payload = {0, 0, 1, 2, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::uint8_t type, code;
    std::uint32_t info;
    std::optional<core::IpAddr> offender;
    bool decoded;
    bool ends = false;
    bool reached = false; // port unreachable
    bool too_big = false;
    std::optional<std::uint32_t> mtu{};
  };
  const Case cases[] = {
      {"TimeExceeded", 3, 0, 0, router6, true},
      {"PortUnreachable", 1, 4, 0, router6, true, false, true},
      {"NoRoute", 1, 0, 0, router6, true, true},
      {"Prohibited", 1, 1, 0, router6, true, true},
      {"BeyondScope", 1, 2, 0, router6, true, true},
      {"AddressUnreachable", 1, 3, 0, router6, true, true},
      {"PolicyFailed", 1, 5, 0, router6, true, true},
      {"RejectRoute", 1, 6, 0, router6, true, true},
      {"PacketTooBig", 2, 0, 1400, router6, true, false, false, true, 1400},
      {"ParameterProblem", 4, 0, 40, router6, false},
      {"NoOffender", 3, 0, 0, std::nullopt, false},
      {"Ipv4Offender", 3, 0, 0, kRouter, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_queued_icmpv6({c.type, c.code, c.info, c.offender}, payload, 61);
    ASSERT_EQ(r.has_value(), c.decoded);
    if (!r) continue;
    EXPECT_TRUE(r->ipv6);
    EXPECT_EQ(r->source, *c.offender);
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->ttl, 61);
    EXPECT_EQ(ends_path(*r), c.ends);
    EXPECT_EQ(r->port_unreachable, c.reached);
    EXPECT_EQ(is_too_big(*r), c.too_big);
    EXPECT_EQ(r->mtu, c.mtu);
    EXPECT_EQ(quoted_counter(*r), 0x0102u);
    EXPECT_FALSE(is_our_response(*r, kLocalPort, kDest)) << "IPv4 matching never takes an IPv6 answer";
  }
  // A quote too short for the counter names no probe; a written counter
  // reads back.
  auto cut_short = decode_queued_icmpv6({3, 0, 0, router6}, std::span(payload).first(3), 64);
  ASSERT_TRUE(cut_short);
  EXPECT_EQ(quoted_counter(*cut_short), std::nullopt);
  Bytes probe(64, 0);
  write_counter(probe, 0xA1B2C3D4);
  auto echoed = decode_queued_icmpv6({3, 0, 0, router6}, probe, 64);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(quoted_counter(*echoed), 0xA1B2C3D4u);
  EXPECT_TRUE(std::all_of(probe.begin() + 4, probe.end(), [](std::uint8_t b) { return b == 0; }));
}

struct MatchCase {
  const char* name;
  Bytes quoted;
  bool ours;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class MatchTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTable, Matches) {
  IcmpResponse r;
  r.quoted = GetParam().quoted;
  r.source = kRouter;
  EXPECT_EQ(is_our_response(r, kLocalPort, kDest), GetParam().ours);
}

INSTANTIATE_TEST_SUITE_P(
    Quotes, MatchTable,
    ::testing::Values(MatchCase{"OurProbe", quoted_probe(), true},
                      MatchCase{"LongerQuote", [] { auto q = quoted_probe(); q.resize(548, 0); return q; }(), true},
                      MatchCase{"Short27", cut(quoted_probe(), 27), false},
                      MatchCase{"Empty", {}, false},
                      MatchCase{"OtherPort", quoted_probe(kLocalPort + 1), false},
                      // Another program's echo request, whose identifier sits where our port would.
                      MatchCase{"IcmpNotUdp", quoted_probe(kLocalPort, 1), false},
                      // Options move the UDP header; bytes 20-21 are then no port.
                      MatchCase{"QuotedOptions", quoted_probe(kLocalPort, 17, 4), false},
                      MatchCase{"QuotedOptionsPortAt20",
                                [] {
                                  auto q = quoted_probe(kLocalPort, 17, 4);
                                  q[20] = kLocalPort >> 8;
                                  q[21] = kLocalPort & 0xFF;
                                  return q;
                                }(),
                                false},
                      MatchCase{"OtherDestination", quoted_probe(kLocalPort, 17, 0, 0xC6120808), false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace trelvix::probes::tracepath
