// The constant-memory statistics (ping, arping) against the list-based summary.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <vector>

#include "trelvix/probes/common/stats.hpp"

namespace {

using namespace std::chrono_literals;
using trelvix::core::ProbeSample;
using trelvix::core::RawSummary;
using trelvix::core::SampleStatus;
using trelvix::probes::SummaryAccumulator;

ProbeSample replied(std::uint64_t rtt_us) { return {1, SampleStatus::replied(), rtt_us, 64, 64}; }
ProbeSample timed_out() { return {1, SampleStatus::timed_out(), std::nullopt, std::nullopt, 0}; }

void expect_same_as_list(const std::vector<ProbeSample>& samples, std::chrono::nanoseconds elapsed) {
  SummaryAccumulator acc;
  for (const auto& s : samples) acc.add(s);
  const RawSummary streamed = acc.summary(elapsed);
  const RawSummary listed = RawSummary::from_metrics(samples, elapsed);
  EXPECT_EQ(streamed, listed) << "samples " << samples.size() << ", mdev " << streamed.rtt_mdev_us.value_or(0)
                              << " vs " << listed.rtt_mdev_us.value_or(0);
}

TEST(RunningStats, SmallCasesMatchTheListedSummary) {
  const std::vector<std::vector<ProbeSample>> cases = {
      {},
      {timed_out(), timed_out(), timed_out()},
      {replied(11000), timed_out(), replied(12000)},
      {replied(1234)},
      {replied(100), replied(200), replied(400)},
      {replied(1000), replied(1500), replied(2000)},
      {replied(0), replied(0)},
      // A replied sample without a time counts as received, not in the times.
      {ProbeSample{1, SampleStatus::replied(), std::nullopt, 64, 64}, replied(10)},
      {ProbeSample{1, SampleStatus::error_reply(3), std::nullopt, std::nullopt, 0}, replied(10)},
  };
  for (const auto& c : cases) expect_same_as_list(c, 2500ms);
  expect_same_as_list({}, 999'999'999ns);
}

// Long runs: the deviation is where a streaming form usually drifts
// (mean-centred sums, floating error). Spread up to the default 1 s timeout.
TEST(RunningStats, LongRandomRunsMatchTheListedSummary) {
  std::mt19937_64 rng(20240613);
  for (auto [n, max_rtt, loss] : {std::tuple{50'000, 2'000u, 0.0}, std::tuple{20'000, 1'000'000u, 0.3},
                                  std::tuple{3, 999'999u, 0.0}, std::tuple{100'000, 100u, 0.01}}) {
    std::uniform_int_distribution<std::uint64_t> rtt(0, max_rtt);
    std::bernoulli_distribution lost(loss);
    std::vector<ProbeSample> samples;
    for (int i = 0; i < n; ++i) samples.push_back(lost(rng) ? timed_out() : replied(rtt(rng)));
    expect_same_as_list(samples, 123456789ms);
  }
}

} // namespace
