// Arithmetic, time of day and reply filter of one clockdiff sample.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trelvix/probes/clockdiff/sample.hpp"
#include "trelvix/core/protocol/bytes.hpp"
#include "trelvix/core/protocol/icmp.hpp"

namespace trelvix::probes::clockdiff {
namespace {

// One row of the arithmetic table: the four time stamps in milliseconds since midnight, and the
// expected results in microseconds.
struct ArithmeticCase {
  const char* name;
  std::uint32_t originate, receive, transmit, local;
  std::int64_t offset_us;
  std::uint64_t delay_us;
};

// The offset is half of (receive - originate) + (transmit - local), and the delay is (local -
// originate) - (transmit - receive). In the plain row that is (500 + 491) / 2 = 495 and 10 - 1 =
// 9. The halving drops the half millisecond before the scaling to microseconds, hence 495'000 and
// not 495'500.
TEST(ClockdiffArithmetic, OffsetAndDelayPerSample) {
  // Differences across midnight wrap by a day: from 86'399'990 to 5 is 15 ms, so the second row
  // gives (15 - 4) / 2 = 5. A delay that would be negative, 5 - 10 in the turnaround row, is
  // reported as 0 because the field is unsigned. An offset of 43'200'001 ms becomes 43'200'001 -
  // 86'400'000 = -43'199'999.
  const ArithmeticCase cases[] = {
      {"plain", 1000, 1500, 1501, 1010, 495'000, 9'000},
      {"request crosses midnight", 86'399'990, 5, 6, 10, 5'000, 19'000},
      {"target behind across midnight", 10, 86'399'995, 86'399'996, 20, -19'000, 9'000},
      {"negative sum rounds toward zero", 1000, 999, 1000, 1002, -1'000, 1'000},
      {"turnaround longer than round trip", 1000, 1000, 1010, 1005, 2'000, 0},
      {"round trip equal to turnaround", 1000, 1000, 1000, 1000, 0, 0},
      {"exactly half a day ahead is not folded", 0, 43'200'000, 43'200'000, 0, 43'200'000'000, 0},
      {"just past half a day is folded", 0, 43'200'001, 43'200'001, 0, -43'199'999'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = compute_sample(c.originate, c.receive, c.transmit, c.local);
    EXPECT_EQ(s.offset_us, c.offset_us);
    EXPECT_EQ(s.delay_us, c.delay_us);
  }
}

TEST(ClockdiffTimeOfDay, MillisecondsSinceMidnightUtc) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    system_clock::time_point at;
    std::uint32_t expected;
  };
  const system_clock::time_point epoch{};
  // Whole days drop out and the rest is cut to milliseconds, so 1.234999999 s gives 1234, not
  // 1235. A time before the epoch gives 0 rather than wrapping to the end of the previous day.
  const Case cases[] = {
      {"epoch", epoch, 0},
      {"nanoseconds truncate", epoch + days(1) + nanoseconds(1'234'999'999), 1234},
      {"last millisecond of a day", sys_days(year(2024) / January / 1) + hours(23) + minutes(59) + seconds(59) +
                                        milliseconds(999),
       86'399'999},
      {"midnight of a later day", sys_days(year(2038) / January / 20), 0},
      {"before the epoch", epoch - milliseconds(1), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ms_since_midnight(c.at), c.expected);
  }
  // This one reads the real clock, so only its range can be checked.
  EXPECT_LT(get_ms_since_midnight(), 86'400'000u);
}

// A timestamp reply as a raw socket delivers it, IPv4 header first.
class TimestampReplyFilter : public ::testing::Test {
 protected:
  static constexpr std::uint16_t kIdent = 0xBEEF;
  static constexpr std::uint16_t kSeq = 7;
  static constexpr std::uint32_t kLocal = 1010;

  // The defaults form an acceptable reply, and with kLocal they give the plain sample of the
  // arithmetic table. A case therefore overrides just the field it is about.
  struct Reply {
    std::uint8_t type = 14;
    std::uint16_t ident = kIdent;
    std::uint16_t seq = kSeq;
    std::uint32_t originate = 1000, receive = 1500, transmit = 1501;
    std::size_t ip_options = 0; // bytes of IPv4 options, a multiple of 4
    bool with_ip_header = true;
    bool corrupt_checksum = false;
  };

  static std::vector<std::uint8_t> build(const Reply& r) {
    std::vector<std::uint8_t> icmp(20, 0);
    icmp[0] = r.type;
    core::store_be16(icmp, 4, r.ident);
    core::store_be16(icmp, 6, r.seq);
    core::store_be32(icmp, 8, r.originate);
    core::store_be32(icmp, 12, r.receive);
    core::store_be32(icmp, 16, r.transmit);
    // The checksum field must still be zero here, since the sum covers it too.
    core::store_be16(icmp, 2, core::internet_checksum(icmp));
    // Flipping after the checksum is written turns transmit 1501 into 1500, still a valid time, so
    // only the checksum gives the damage away.
    if (r.corrupt_checksum) icmp[19] ^= 0x01;
    if (!r.with_ip_header) return icmp;

    // The low four bits of the first byte count 32-bit words: 8 option bytes make 28, stored as 7.
    // They hold at most 15, so ip_options must not exceed 40.
    const std::size_t ihl = 20 + r.ip_options;
    std::vector<std::uint8_t> out(ihl, 0);
    out[0] = static_cast<std::uint8_t>(0x40 | (ihl / 4));
    core::store_be16(out, 2, static_cast<std::uint16_t>(ihl + icmp.size()));
    out[8] = 64; // TTL
    out[9] = 1;  // ICMP
    for (std::size_t i = 20; i < ihl; ++i) out[i] = 1; // NOP options
    out.insert(out.end(), icmp.begin(), icmp.end());
    return out;
  }

  const core::IpAddr dest = asio::ip::make_address("192.0.2.1");
  const core::IpAddr other = asio::ip::make_address("192.0.2.99");
};

TEST_F(TimestampReplyFilter, AcceptsOnlyTheReplyToTheCurrentRequest) {
  const std::optional<ClockSample> plain = ClockSample{495'000, 9'000};
  struct Case {
    const char* name;
    Reply reply;
    bool from_other = false;
    // Without options the datagram is 20 + 20 = 40 bytes, so 39 cuts the last byte of the transmit
    // time.
    std::optional<std::size_t> len; // default: the whole datagram
    std::optional<ClockSample> expected;
  };
  const Case cases[] = {
      {"reply on a raw socket", {}, false, std::nullopt, plain},
      {"IPv4 options before the message", {.ip_options = 8}, false, std::nullopt, plain},
      {"own request looped back", {.type = 13}, false, std::nullopt, std::nullopt},
      {"echo reply of another program", {.type = 0}, false, std::nullopt, std::nullopt},
      {"foreign identifier", {.ident = 0x1234}, false, std::nullopt, std::nullopt},
      {"another sequence number", {.seq = kSeq + 1}, false, std::nullopt, std::nullopt},
      {"no IPv4 header", {.with_ip_header = false}, false, std::nullopt, std::nullopt},
      {"one byte short", {}, false, 39, std::nullopt},
      {"header only", {}, false, 20, std::nullopt},
      {"from another address", {}, true, std::nullopt, std::nullopt},
      {"bad checksum", {.corrupt_checksum = true}, false, std::nullopt, std::nullopt},
      {"non-standard receive time", {.receive = 0x80000000u | 1500}, false, std::nullopt, std::nullopt},
      {"transmit time past a day", {.transmit = 86'400'000}, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = build(c.reply);
    // The sender is passed separately, before the expected target; the addresses inside the built
    // IPv4 header stay zero.
    const auto got = validate_timestamp_reply(bytes, c.len.value_or(bytes.size()), kSeq, kLocal, kIdent,
                                              c.from_other ? other : dest, dest);
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(TimestampReplyFilter, RejectsAnIpHeaderLengthBelowTheMinimum) {
  // A well-formed reply 16 bytes in, behind a header claiming IHL 4: taking
  // the length field at its word would accept it.
  std::vector<std::uint8_t> bytes(16, 0);
  // The low four bits claim 4 words, 16 bytes, which is exactly where the message is placed below.
  bytes[0] = 0x44;
  const auto icmp = build({.with_ip_header = false});
  bytes.insert(bytes.end(), icmp.begin(), icmp.end());
  // The padding also brings 36 bytes up to 40, the size of a normal reply, so the datagram is not
  // refused merely for being short.
  bytes.resize(bytes.size() + 4, 0); // zero padding keeps the checksum valid
  EXPECT_EQ(validate_timestamp_reply(bytes, bytes.size(), kSeq, kLocal, kIdent, dest, dest), std::nullopt);
}

TEST_F(TimestampReplyFilter, LengthBeyondTheBufferIsClamped) {
  // A receive cut to the buffer may report more than fits; never read past it.
  const auto bytes = build({});
  // Clamping 1500 to the 39 bytes of the span leaves the reply one byte short, so it is rejected
  // like the 39-byte case above.
  EXPECT_EQ(validate_timestamp_reply(std::span(bytes).first(39), 1500, kSeq, kLocal, kIdent, dest, dest),
            std::nullopt);
}

} // namespace
} // namespace trelvix::probes::clockdiff
