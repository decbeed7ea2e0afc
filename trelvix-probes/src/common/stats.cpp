#include "trelvix/probes/common/stats.hpp"

#include <algorithm>
#include <cmath>

namespace trelvix::probes {

void SummaryAccumulator::add(const core::ProbeSample& sample) {
  ++samples_;
  if (sample.status.is_replied()) ++replied_;
  if (!sample.rtt_us) return;
  const std::uint64_t x = *sample.rtt_us;
  ++rtt_count_;
  rtt_sum_ += x;
  rtt_sum_wide_ += x;
  rtt_squares_ += static_cast<u128>(x) * x;
  rtt_min_ = std::min(rtt_min_, x);
  rtt_max_ = std::max(rtt_max_, x);
}

core::RawSummary SummaryAccumulator::summary(std::chrono::nanoseconds elapsed) const {
  core::RawSummary s;
  s.transmitted = samples_;
  s.received = replied_;
  if (samples_ != 0) {
    s.loss_percent = (static_cast<double>(samples_ - replied_) / static_cast<double>(samples_)) * 100.0;
  }
  s.time_ms = core::whole_ms(elapsed);
  if (rtt_count_ == 0) return s;

  const std::uint64_t mean = rtt_sum_ / rtt_count_;
  const u128 m = mean;
  // A sum of squares, so never negative: add before subtracting.
  const u128 deviations = rtt_squares_ + static_cast<u128>(rtt_count_) * m * m - 2 * m * rtt_sum_wide_;
  const double mdev = std::sqrt(static_cast<double>(deviations) / static_cast<double>(rtt_count_));
  s.rtt_min_us = rtt_min_;
  s.rtt_avg_us = mean;
  s.rtt_max_us = rtt_max_;
  s.rtt_mdev_us = core::truncate_to_u64(mdev);
  return s;
}

} // namespace trelvix::probes
