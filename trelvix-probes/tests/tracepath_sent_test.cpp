// Telling probes apart: finding our header in the kernel's copies of sent
// datagrams, and which answers count for the probe in flight. The copies
// themselves are exercised on a real socket by the probe tests.
#include "tracepath/sent.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trelvix::probes::tracepath {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kDest = 0xC6120909; // 198.18.9.9
constexpr std::uint16_t kLocalPort = 40000;
constexpr std::uint16_t kPort = 33434;

// A probe's headers, behind `link` bytes of link header.
Bytes copy_of(std::size_t link, std::uint8_t ttl, std::uint16_t total_len, std::uint16_t id,
              std::uint16_t sport = kLocalPort, std::uint32_t dst = kDest) {
  Bytes b(link, 0x45); // a link header full of bytes that look like a version nibble
  Bytes h(28, 0);
  h[0] = 0x45;
  h[2] = static_cast<std::uint8_t>(total_len >> 8);
  h[3] = static_cast<std::uint8_t>(total_len);
  h[4] = static_cast<std::uint8_t>(id >> 8);
  h[5] = static_cast<std::uint8_t>(id);
  h[6] = 0x40;
  h[8] = ttl;
  h[9] = 17;
  for (int i = 0; i < 4; ++i) h[16 + i] = static_cast<std::uint8_t>(dst >> (24 - 8 * i));
  h[20] = static_cast<std::uint8_t>(sport >> 8);
  h[21] = static_cast<std::uint8_t>(sport);
  h[22] = kPort >> 8;
  h[23] = kPort & 0xFF;
  b.insert(b.end(), h.begin(), h.end());
  return b;
}

struct CopyCase {
  const char* name;
  Bytes bytes;
  std::optional<SentCopy> found;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class CopyTable : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyTable, FindsOurHeader) {
  EXPECT_EQ(find_sent_probe(GetParam().bytes, kDest, kLocalPort, kPort), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, CopyTable,
    ::testing::Values(CopyCase{"Tun", copy_of(0, 3, 600, 0xBEEF), SentCopy{3, 600, 0xBEEF}},
                      CopyCase{"Ethernet", copy_of(14, 1, 1500, 7), SentCopy{1, 1500, 7}},
                      CopyCase{"LongestLinkHeader", copy_of(128, 1, 92, 1), SentCopy{1, 92, 1}},
                      CopyCase{"BeyondLinkHeaderLimit", copy_of(129, 1, 92, 1), std::nullopt},
                      CopyCase{"CutShort", [] { auto b = copy_of(14, 1, 92, 1); b.resize(14 + 27); return b; }(),
                               std::nullopt},
                      CopyCase{"OtherSourcePort", copy_of(14, 1, 92, 1, kLocalPort + 1), std::nullopt},
                      CopyCase{"OtherDestination", copy_of(14, 1, 92, 1, kLocalPort, kDest + 1), std::nullopt},
                      CopyCase{"Empty", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeIds, CopyOfTheProbeInFlightDecides) {
  ProbeIds ids;
  ids.sent(1, 600);
  ids.copied({1, 600, 100});
  EXPECT_FALSE(ids.answers_current(99));
  EXPECT_TRUE(ids.answers_current(100));
  ids.sent(2, 600);
  EXPECT_FALSE(ids.answers_current(101)) << "no copy yet: the probe has not left";
  ids.copied({1, 600, 100}); // a late copy of an earlier probe says nothing about this one
  EXPECT_FALSE(ids.answers_current(100));
  ids.copied({2, 600, 101});
  EXPECT_FALSE(ids.answers_current(100));
  EXPECT_TRUE(ids.answers_current(101));
  ids.send_failed();
  EXPECT_FALSE(ids.answers_current(101)) << "nothing in flight";
}

// Without copies the first answer sets the count; each later probe takes
// the next number, a failed send (which may have used one) restarts it.
TEST(ProbeIds, CountingWithoutCopies) {
  ProbeIds ids;
  ids.sent(1, 600);
  EXPECT_TRUE(ids.answers_current(500));
  ids.sent(2, 600);
  EXPECT_FALSE(ids.answers_current(500));
  EXPECT_FALSE(ids.answers_current(502));
  EXPECT_TRUE(ids.answers_current(501));
  ids.sent(3, 600); // unanswered: still counted
  ids.sent(4, 600);
  EXPECT_FALSE(ids.answers_current(502)) << "a late answer to the silent hop";
  EXPECT_TRUE(ids.answers_current(503));
  ids.send_failed();
  ids.sent(5, 600);
  EXPECT_TRUE(ids.answers_current(505));
  ids.sent(6, 600);
  ids.sent(6, 500);
  EXPECT_TRUE(ids.answers_current(507));
  // The count wraps as the kernel's does.
  ProbeIds wrap;
  wrap.sent(1, 92);
  EXPECT_TRUE(wrap.answers_current(0xFFFF));
  wrap.sent(2, 92);
  EXPECT_TRUE(wrap.answers_current(0));
}

} // namespace
} // namespace trelvix::probes::tracepath
