// The ping reply filter and the request payload, without sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "trelvix/probes/ping/probe.hpp"
#include "trelvix/core/protocol/bytes.hpp"
#include "trelvix/core/protocol/icmp.hpp"

namespace {

using namespace std::chrono_literals;
using trelvix::core::IpAddr;
using trelvix::probes::ping::PingProbe;
using trelvix::probes::ping::ReplyMatch;
using trelvix::transport::RecvResult;
using Bytes = std::vector<std::uint8_t>;

const IpAddr kDest = asio::ip::make_address("192.0.2.2");
const IpAddr kOther = asio::ip::make_address("203.0.113.9");
constexpr std::uint16_t kId = 0x5151;
constexpr std::uint16_t kSeq = 7;

// An echo message as the network would deliver it.
struct Wire {
  std::uint8_t type = 0;
  std::uint16_t id = kId;
  std::uint16_t seq = kSeq;
  std::size_t payload = 56;
  bool bad_checksum = false;
  std::size_t ip_options = 0; // bytes of IPv4 options (raw kind)
  std::size_t cut_to = 0;     // deliver only this many bytes (0: all)
  std::uint8_t ip_version = 4;
};

Bytes encode(const Wire& w, bool with_ip_header) {
  Bytes icmp(8 + w.payload, 0x5a);
  icmp[0] = w.type;
  icmp[1] = 0;
  trelvix::core::store_be16(icmp, 4, w.id);
  trelvix::core::store_be16(icmp, 6, w.seq);
  icmp[2] = icmp[3] = 0;
  auto sum = trelvix::core::internet_checksum(icmp);
  if (w.bad_checksum) sum ^= 0x0100;
  icmp[2] = static_cast<std::uint8_t>(sum >> 8);
  icmp[3] = static_cast<std::uint8_t>(sum);
  Bytes out;
  if (with_ip_header) {
    const std::size_t ihl = 20 + w.ip_options;
    out.assign(ihl, 0);
    out[0] = static_cast<std::uint8_t>((w.ip_version << 4) | (ihl / 4));
    out[8] = 64;
    out[9] = 1;
  }
  out.insert(out.end(), icmp.begin(), icmp.end());
  if (w.cut_to != 0) out.resize(w.cut_to);
  return out;
}

struct FilterCase {
  std::string name;
  bool is_datagram;
  Wire wire;
  IpAddr from = kDest;
  bool accepted;
  std::uint64_t size = 64; // the ICMP length reported when accepted
};

std::vector<FilterCase> filter_cases() {
  std::vector<FilterCase> cases;
  for (bool dgram : {false, true}) {
    const std::string k = dgram ? "Datagram" : "Raw";
    cases.push_back({k + "Reply", dgram, {}, kDest, true});
    cases.push_back({k + "EmptyPayload", dgram, {.payload = 0}, kDest, true, 8});
    cases.push_back({k + "OwnRequest", dgram, {.type = 8}, kDest, false});
    cases.push_back({k + "OtherType", dgram, {.type = 3}, kDest, false});
    cases.push_back({k + "OtherSequence", dgram, {.seq = static_cast<std::uint16_t>(kSeq + 1)}, kDest, false});
    cases.push_back({k + "BadChecksum", dgram, {.bad_checksum = true}, kDest, false});
    cases.push_back({k + "OtherSender", dgram, {}, kOther, false});
    cases.push_back({k + "CutReply", dgram, {.cut_to = dgram ? 40u : 60u}, kDest, false});
    cases.push_back({k + "ShorterThanHeader", dgram, {.cut_to = dgram ? 7u : 27u}, kDest, false});
  }
  // The datagram kind's identifier is the kernel's: it is not compared.
  cases.push_back({"RawForeignIdentifier", false, {.id = static_cast<std::uint16_t>(kId ^ 0x00ff)}, kDest, false});
  cases.push_back({"DatagramKernelIdentifier", true, {.id = static_cast<std::uint16_t>(kId ^ 0x00ff)}, kDest, true});
  // The IPv4 header length is read, not assumed.
  cases.push_back({"RawWithIpOptions", false, {.ip_options = 4}, kDest, true});
  cases.push_back({"RawWithLongestIpHeader", false, {.ip_options = 40}, kDest, true});
  cases.push_back({"RawNotIpv4", false, {.ip_version = std::uint8_t{6}}, kDest, false});
  return cases;
}

class ReplyFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(ReplyFilter, AcceptsOnlyTheCurrentReply) {
  const FilterCase& c = GetParam();
  Bytes buffer = encode(c.wire, !c.is_datagram);
  const RecvResult got{buffer.size(), {c.from, 0}, std::optional<std::uint8_t>(57), std::nullopt, std::nullopt};
  buffer.resize(1500, 0xEE); // the receive buffer is larger than the datagram
  const ReplyMatch match{c.is_datagram, kId, kSeq, kDest};

  auto r = PingProbe::validate_echo_reply(buffer, got, 1234567ns, match);
  ASSERT_EQ(r.has_value(), c.accepted);
  if (!r) return;
  EXPECT_EQ(r->seq, kSeq);
  EXPECT_EQ(r->rtt_us, 1234u);
  EXPECT_EQ(r->ttl, 57);
  EXPECT_EQ(r->size, c.size);
  EXPECT_EQ(r->from, kDest);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyFilter, ::testing::ValuesIn(filter_cases()),
                         [](const auto& info) { return info.param.name; });

// A router's error about our request as the raw kind reads it: the
// router's IPv4 header, the error, then the request's IPv4 header and its
// first 8 bytes. `flip` is a bit to flip in the ICMP part after the
// checksum is written (0: none).
const IpAddr kRouter = asio::ip::make_address("198.51.100.2");

Bytes router_error(std::uint8_t type, std::uint8_t code, std::size_t flip_at = 0, std::uint8_t flip = 0) {
  Bytes request_ip(20, 0);
  request_ip[0] = 0x45;
  request_ip[8] = 1;
  request_ip[9] = 1;
  trelvix::core::store_be32(request_ip, 16, kDest.to_v4().to_uint());
  Bytes icmp = {type, code, 0, 0, 0, 0, 0, 0};
  icmp.insert(icmp.end(), request_ip.begin(), request_ip.end());
  icmp.insert(icmp.end(), {8, 0, 0x12, 0x34, 0, 0, 0, 0});
  trelvix::core::store_be16(icmp, 8 + 20 + 4, kId);
  trelvix::core::store_be16(icmp, 8 + 20 + 6, kSeq);
  trelvix::core::store_be16(icmp, 2, trelvix::core::internet_checksum(icmp));
  if (flip != 0) icmp[flip_at] ^= flip;
  Bytes out(20, 0);
  out[0] = 0x45;
  out[8] = 63;
  out[9] = 1;
  trelvix::core::store_be32(out, 12, kRouter.to_v4().to_uint());
  out.insert(out.end(), icmp.begin(), icmp.end());
  return out;
}

// The raw kind reads errors with their checksum unchecked by the kernel:
// one flipped bit (here in the unused word and in the checksum itself,
// where nothing else would notice) and the error is not about our request.
TEST(IcmpErrorMatch, RawKindTakesOnlyErrorsWhoseChecksumHolds) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message; // nullptr: passed over
  };
  const Case cases[] = {
      {"time exceeded", router_error(11, 0), "Time to live exceeded (from 198.51.100.2)"},
      {"time exceeded, unused bit flipped", router_error(11, 0, 5, 0x10), nullptr},
      {"time exceeded, checksum bit flipped", router_error(11, 0, 2, 0x01), nullptr},
      {"host unreachable", router_error(3, 1), "Destination Host Unreachable (from 198.51.100.2)"},
      {"host unreachable, unused bit flipped", router_error(3, 1, 4, 0x80), nullptr},
      {"host unreachable, checksum bit flipped", router_error(3, 1, 3, 0x40), nullptr},
  };
  for (const auto& c : cases) {
    const RecvResult got{c.bytes.size(), {kRouter, 0}, std::optional<std::uint8_t>(63), std::nullopt, std::nullopt};
    const ReplyMatch match{false, kId, kSeq, kDest};
    EXPECT_FALSE(PingProbe::validate_echo_reply(c.bytes, got, 1ms, match)) << c.name;
    auto e = PingProbe::match_icmp_error(c.bytes, got, match);
    ASSERT_EQ(e.has_value(), c.message != nullptr) << c.name;
    if (!e) continue;
    EXPECT_EQ(e->seq, kSeq) << c.name;
    EXPECT_EQ(e->icmp_type, c.bytes[20]) << c.name;
    EXPECT_EQ(e->message, c.message) << c.name;
  }
}

TEST(ReplyFilterTtl, DefaultsTo64WithoutControlData) {
  Bytes buffer = encode({}, true);
  const RecvResult got{buffer.size(), {kDest, 0}, std::nullopt, std::nullopt, std::nullopt};
  auto r = PingProbe::validate_echo_reply(buffer, got, 2s + 5us, ReplyMatch{false, kId, kSeq, kDest});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ttl, 64);
  EXPECT_EQ(r->rtt_us, 2'000'005u);
  EXPECT_EQ(r->size, 64u);
}

// Sizes 0, 15, 16 and 56: the stamp and sequence appear from 16 bytes on.
TEST(PingPayload, LayoutBySize) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(0x0102030405LL) + 654321us + 999ns);
  for (std::uint64_t size : {0u, 15u, 16u, 56u}) {
    Bytes p(size, 0xEE); // what the last request left: overwritten
    PingProbe::write_payload(p, 0xA1B2, now);
    if (size < 16) {
      EXPECT_EQ(p, Bytes(size, 0)) << size;
      continue;
    }
    const Bytes head{0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, // seconds
                     0x00, 0x09, 0xFB, 0xF1,                // 654321 microseconds
                     0xA1, 0xB2};                           // sequence
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 14), head) << size;
    EXPECT_EQ(Bytes(p.begin() + 14, p.end()), Bytes(size - 14, 0)) << size;
  }
  // Before the epoch the stamp stays zero; the sequence is still written.
  Bytes early(16, 0xEE);
  PingProbe::write_payload(early, 3, std::chrono::system_clock::time_point(-5s));
  EXPECT_EQ(early, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0}));
}

} // namespace
