// Decoding of received ICMP datagrams and matching of their quoted probe,
// as tables of crafted byte arrays.
#include "tracepath/reader.hpp"

#include <gtest/gtest.h>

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
// message: type, code, 4 "rest" bytes, then `body`. The IP header is
// zero-padded; the decoder does not look at it beyond the length nibble.
Bytes datagram(std::uint8_t type, std::uint8_t code, Bytes rest, const Bytes& body, std::uint8_t ihl_words = 5) {
  Bytes d(static_cast<std::size_t>(ihl_words) * 4, 0);
  if (d.empty()) d.resize(1);
  d[0] = static_cast<std::uint8_t>(0x40 | ihl_words);
  d.push_back(type);
  d.push_back(code);
  d.push_back(0xAB); // checksum: never verified
  d.push_back(0xCD);
  d.insert(d.end(), rest.begin(), rest.end());
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

Bytes cut(Bytes b, std::size_t n) {
  b.resize(n);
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
        DecodeCase{"Exactly28NoQuote", datagram(11, 0, kZero4, {}), kRouter, true, {}, false, 0},
        // Header length 60 points past a 40-byte datagram.
        DecodeCase{"HeaderPastData", cut(datagram(11, 0, kZero4, Bytes(40, 0), 15), 40), kRouter, false, {}, false, 0},
        // A header length below the IPv4 minimum is no IPv4 header.
        DecodeCase{"HeaderTooShort", datagram(11, 0, kZero4, quoted_probe(), 2), kRouter, false, {}, false, 0},
        DecodeCase{"UnknownType", datagram(42, 0, kZero4, quoted_probe()), kRouter, false, {}, false, 0},
        DecodeCase{"EchoReply", datagram(0, 0, kZero4, quoted_probe()), kRouter, false, {}, false, 0},
        DecodeCase{"Redirect", datagram(5, 1, kZero4, quoted_probe()), kRouter, false, {}, false, 0},
        DecodeCase{"FragNeeded", datagram(3, 4, kMtu1492, quoted_probe()), kRouter, true, 1492, false, 28},
        // Code 4 with only 8 or 11 ICMP bytes carries no MTU.
        DecodeCase{"FragNeeded8", datagram(3, 4, kMtu1492, {}), kRouter, true, {}, false, 0},
        DecodeCase{"FragNeeded11", datagram(3, 4, kMtu1492, {1, 2, 3}), kRouter, true, {}, false, 3},
        DecodeCase{"FragNeeded12", datagram(3, 4, kMtu1492, {1, 2, 3, 4}), kRouter, true, 1492, false, 4},
        DecodeCase{"PortUnreachable", datagram(3, 3, kZero4, quoted_probe()), kDest, true, {}, true, 28},
        DecodeCase{"HostUnreachable", datagram(3, 1, kZero4, quoted_probe()), kRouter, true, {}, false, 28},
        // The reply's own IP options shift the ICMP message, not the quote.
        DecodeCase{"ReplyWithOptions", datagram(11, 0, kZero4, quoted_probe(), 6), kRouter, true, {}, false, 28},
        DecodeCase{"Ipv6Sender", datagram(11, 0, kZero4, quoted_probe()), asio::ip::make_address("2001:db8::1"),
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

struct MatchCase {
  const char* name;
  Bytes quoted;
  bool ours;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class MatchTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTable, Matches) {
  IcmpResponse r{.quoted = GetParam().quoted, .mtu = {}, .source = kRouter, .port_unreachable = false};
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
