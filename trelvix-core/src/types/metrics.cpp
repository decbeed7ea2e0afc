#include "trelvix/core/types/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace trelvix::core {

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

std::uint64_t whole_us(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000;
}

std::uint64_t truncate_to_u64(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

RawSummary RawSummary::from_metrics(std::span<const ProbeSample> samples, std::chrono::nanoseconds elapsed) {
  RawSummary s;
  s.transmitted = samples.size();
  s.received = static_cast<std::uint64_t>(
      std::count_if(samples.begin(), samples.end(), [](const ProbeSample& p) { return p.status.is_replied(); }));
  if (s.transmitted != 0) {
    s.loss_percent = (static_cast<double>(s.transmitted - s.received) / static_cast<double>(s.transmitted)) * 100.0;
  }
  s.time_ms = whole_ms(elapsed);

  std::uint64_t count = 0, sum = 0;
  std::uint64_t lo = std::numeric_limits<std::uint64_t>::max(), hi = 0;
  for (const auto& p : samples) {
    if (!p.rtt_us) continue;
    ++count;
    sum += *p.rtt_us;
    lo = std::min(lo, *p.rtt_us);
    hi = std::max(hi, *p.rtt_us);
  }
  if (count == 0) return s;

  const std::uint64_t avg = sum / count;
  const double mean = static_cast<double>(avg);
  double squares = 0.0;
  for (const auto& p : samples) {
    if (!p.rtt_us) continue;
    const double d = static_cast<double>(*p.rtt_us) - mean;
    squares += d * d;
  }
  const double mdev = std::sqrt(squares / static_cast<double>(count));

  s.rtt_min_us = lo;
  s.rtt_avg_us = avg;
  s.rtt_max_us = hi;
  s.rtt_mdev_us = truncate_to_u64(mdev);
  return s;
}

} // namespace trelvix::core
