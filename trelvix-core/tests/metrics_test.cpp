#include "trelvix/core/types/metrics.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelvix::core {
namespace {

using namespace std::chrono_literals;

ProbeSample replied(std::uint64_t rtt_us) { return {0, SampleStatus::replied(), rtt_us, 64, 64}; }
ProbeSample timed_out() { return {0, SampleStatus::timed_out(), std::nullopt, std::nullopt, 0}; }

struct Stats {
  std::uint64_t min, avg, max, mdev;
};

struct MetricsCase {
  const char* name;
  std::vector<ProbeSample> samples;
  std::chrono::nanoseconds elapsed;
  std::uint64_t transmitted, received;
  double loss_percent;
  std::uint64_t time_ms;
  std::optional<Stats> rtt;
};

class FromMetrics : public ::testing::TestWithParam<MetricsCase> {};

TEST_P(FromMetrics, Table) {
  const auto& c = GetParam();
  const RawSummary s = RawSummary::from_metrics(c.samples, c.elapsed);
  EXPECT_EQ(s.transmitted, c.transmitted);
  EXPECT_EQ(s.received, c.received);
  EXPECT_EQ(s.loss_percent, c.loss_percent); // bit-exact: the order of operations is fixed
  EXPECT_EQ(s.time_ms, c.time_ms);
  if (c.rtt) {
    EXPECT_EQ(s.rtt_min_us, c.rtt->min);
    EXPECT_EQ(s.rtt_avg_us, c.rtt->avg);
    EXPECT_EQ(s.rtt_max_us, c.rtt->max);
    EXPECT_EQ(s.rtt_mdev_us, c.rtt->mdev);
  } else {
    EXPECT_FALSE(s.rtt_min_us || s.rtt_avg_us || s.rtt_max_us || s.rtt_mdev_us);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FromMetrics,
    ::testing::Values(
        MetricsCase{"no_samples", {}, 2500ms, 0, 0, 0.0, 2500, std::nullopt},
        MetricsCase{"all_timed_out", {timed_out(), timed_out(), timed_out()}, 3s, 3, 0, 100.0, 3000, std::nullopt},
        MetricsCase{"one_third_lost",
                    {replied(1000), timed_out(), replied(2000)},
                    2003ms,
                    3,
                    2,
                    33.33333333333333,
                    2003,
                    Stats{1000, 1500, 2000, 500}},
        MetricsCase{"single", {replied(1234)}, 0ns, 1, 1, 0.0, 0, Stats{1234, 1234, 1234, 0}},
        // The mean is truncated first (233), and mdev measured from it.
        MetricsCase{"truncated_mean", {replied(100), replied(200), replied(400)}, 1s, 3, 3, 0.0, 1000,
                    Stats{100, 233, 400, 124}},
        MetricsCase{"spread", {replied(1000), replied(1500), replied(2000)}, 1s, 3, 3, 0.0, 1000,
                    Stats{1000, 1500, 2000, 408}},
        MetricsCase{"ms_truncated", {}, 999'999'999ns, 0, 0, 0.0, 999, std::nullopt},
        MetricsCase{"seconds_and_nanos", {}, 3s + 1'999'999ns, 0, 0, 0.0, 3001, std::nullopt},
        // Minimum and maximum are not the first and last samples.
        MetricsCase{"unordered", {replied(500), replied(100), replied(900), replied(300)}, 1s, 4, 4, 0.0, 1000,
                    Stats{100, 450, 900, 295}},
        // An ICMP error answer counts as lost; a reply without a time still counts as received.
        MetricsCase{"error_reply_and_untimed",
                    {ProbeSample{1, SampleStatus::error_reply(1), std::nullopt, std::nullopt, 0},
                     ProbeSample{2, SampleStatus::replied(), std::nullopt, 0, 28}, replied(700), timed_out(),
                     timed_out(), timed_out(), timed_out(), timed_out()},
                    8s,
                    8,
                    2,
                    75.0,
                    8000,
                    Stats{700, 700, 700, 0}},
        MetricsCase{"one_in_eight", {replied(10), timed_out(), replied(10), replied(10), replied(10), replied(10),
                                     replied(10), replied(10)},
                    7s, 8, 7, 12.5, 7000, Stats{10, 10, 10, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WholeUnits, TruncateAndClampNegatives) {
  EXPECT_EQ(whole_ms(1'999'999ns), 1u);
  EXPECT_EQ(whole_us(1'999ns), 1u);
  EXPECT_EQ(whole_ms(-5ms), 0u);
  EXPECT_EQ(whole_us(-1ns), 0u);
}

} // namespace
} // namespace trelvix::core
