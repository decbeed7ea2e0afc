// The constant-memory statistics (ping, arping) against figures worked out
// by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "trelvix/probes/common/stats.hpp"

// Failures show the figures.
namespace trelvix::core {
inline void PrintTo(const RawSummary& s, std::ostream* os) {
  const auto opt = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  *os << s.transmitted << " sent, " << s.received << " received, " << s.loss_percent << "% loss, " << s.time_ms
      << " ms, rtt " << opt(s.rtt_min_us) << "/" << opt(s.rtt_avg_us) << "/" << opt(s.rtt_max_us) << "/"
      << opt(s.rtt_mdev_us);
}
} // namespace trelvix::core

namespace {

using namespace std::chrono_literals;
using trelvix::core::ProbeSample;
using trelvix::core::RawSummary;
using trelvix::core::SampleStatus;
using trelvix::probes::SummaryAccumulator;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

ProbeSample replied(std::uint64_t rtt_us) { return {1, SampleStatus::replied(), rtt_us, 64, 64}; }
ProbeSample timed_out() { return {1, SampleStatus::timed_out(), std::nullopt, std::nullopt, 0}; }

RawSummary summarize(const std::vector<ProbeSample>& samples, std::chrono::nanoseconds elapsed) {
  SummaryAccumulator acc;
  for (const auto& s : samples) acc.add(s);
  return acc.summary(elapsed);
}

// transmitted, received, loss %, time ms, then min/avg/max/mdev in us.
RawSummary expect(std::uint64_t transmitted, std::uint64_t received, double loss, std::uint64_t time_ms) {
  return {transmitted, received, loss, time_ms, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}
RawSummary expect(std::uint64_t transmitted, std::uint64_t received, double loss, std::uint64_t time_ms,
                  std::uint64_t min, std::uint64_t avg, std::uint64_t max, std::uint64_t mdev) {
  return {transmitted, received, loss, time_ms, min, avg, max, mdev};
}

struct Case {
  const char* name;
  std::vector<ProbeSample> samples;
  std::chrono::nanoseconds elapsed;
  RawSummary expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Summary : public ::testing::TestWithParam<Case> {};

TEST_P(Summary, Table) {
  const auto& c = GetParam();
  // Loss compares bit for bit: the order of operations is fixed.
  EXPECT_EQ(summarize(c.samples, c.elapsed), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Summary,
    ::testing::Values(
        Case{"no_samples", {}, 2500ms, expect(0, 0, 0.0, 2500)},
        Case{"no_reply", {timed_out(), timed_out(), timed_out()}, 3s, expect(3, 0, 100.0, 3000)},
        Case{"one_reply", {replied(1234)}, 0ns, expect(1, 1, 0.0, 0, 1234, 1234, 1234, 0)},
        // Deviations -500 and +500: sqrt(500000 / 2) = 500.
        Case{"one_third_lost", {replied(1000), timed_out(), replied(2000)}, 2003ms,
             expect(3, 2, 33.33333333333333, 2003, 1000, 1500, 2000, 500)},
        // The mean is truncated first (700 / 3 = 233), and mdev measured from
        // it: 133^2 + 33^2 + 167^2 = 46667, sqrt(46667 / 3) = 124.7.
        Case{"truncated_mean", {replied(100), replied(200), replied(400)}, 1s,
             expect(3, 3, 0.0, 1000, 100, 233, 400, 124)},
        // sqrt(2 * 500^2 / 3) = 408.2.
        Case{"spread", {replied(1000), replied(1500), replied(2000)}, 1s, expect(3, 3, 0.0, 1000, 1000, 1500, 2000, 408)},
        // Minimum and maximum are not the first and last samples: mean 450,
        // 50^2 + 350^2 + 450^2 + 150^2 = 350000, sqrt(350000 / 4) = 295.8.
        Case{"unordered", {replied(500), replied(100), replied(900), replied(300)}, 1s,
             expect(4, 4, 0.0, 1000, 100, 450, 900, 295)},
        Case{"zero_times", {replied(0), replied(0)}, 1s, expect(2, 2, 0.0, 1000, 0, 0, 0, 0)},
        Case{"ms_truncated", {}, 999'999'999ns, expect(0, 0, 0.0, 999)},
        Case{"seconds_and_nanos", {}, 3s + 1'999'999ns, expect(0, 0, 0.0, 3001)},
        // An ICMP error answer counts as lost; a reply without a time still
        // counts as received, but not in the times.
        Case{"error_reply_and_untimed",
             {ProbeSample{1, SampleStatus::error_reply(1), std::nullopt, std::nullopt, 0},
              ProbeSample{2, SampleStatus::replied(), std::nullopt, 0, 28}, replied(700), timed_out(), timed_out(),
              timed_out(), timed_out(), timed_out()},
             8s, expect(8, 2, 75.0, 8000, 700, 700, 700, 0)},
        Case{"one_in_eight",
             {replied(10), timed_out(), replied(10), replied(10), replied(10), replied(10), replied(10), replied(10)},
             7s, expect(8, 7, 12.5, 7000, 10, 10, 10, 0)},
        // Times whose sum passes 2^64: (2^65 - 4) / 2 = 2^64 - 2, deviations
        // +-1.
        Case{"sum_beyond_64_bits", {replied(kMax), replied(kMax - 2)}, 1s,
             expect(2, 2, 0.0, 1000, kMax - 2, kMax - 1, kMax, 1)},
        // Squares whose sum passes 2^128.
        Case{"squares_beyond_128_bits", {replied(kMax), replied(kMax), replied(kMax)}, 1s,
             expect(3, 3, 0.0, 1000, kMax, kMax, kMax, 0)},
        // Mean (2^64 - 1) / 2 = 2^63 - 1; deviations 2^63 - 1 and 2^63 give
        // (2^127 - 2^64 + 1) / 2, just below (2^63)^2: the root is 2^63 - 1,
        // where a double would round it up to 2^63.
        Case{"widest_spread", {replied(0), replied(kMax)}, 1s,
             expect(2, 2, 0.0, 1000, 0, (kMax - 1) / 2, kMax, (kMax - 1) / 2)}),
    [](const auto& info) { return std::string(info.param.name); });

// Long runs: the deviation is where a streaming form usually drifts.
TEST(Summary, LongRuns) {
  // 1000 and 3000 us alternating, two of every ten requests lost: mean
  // 2000, every deviation 1000.
  std::vector<ProbeSample> alternating;
  for (int i = 0; i < 100'000; ++i) {
    const int at = i % 10;
    alternating.push_back(at >= 8 ? timed_out() : replied(at % 2 == 0 ? 1000 : 3000));
  }
  EXPECT_EQ(summarize(alternating, 123456789ms), expect(100'000, 80'000, 20.0, 123456789, 1000, 2000, 3000, 1000));

  // 0, 2, 2 over and over: the mean 4/3 truncates to 1, every deviation
  // from it is 1, so mdev is exactly 1 (around 4/3 it would be 0.94).
  std::vector<ProbeSample> thirds;
  for (int i = 0; i < 90'000; ++i) thirds.push_back(replied(i % 3 == 0 ? 0 : 2));
  EXPECT_EQ(summarize(thirds, 90s), expect(90'000, 90'000, 0.0, 90'000, 0, 1, 2, 1));
}

} // namespace
