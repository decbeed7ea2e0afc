// Run statistics in constant memory (ping, arping).
//
// The mean is the sum of the times over their count, truncated to a whole
// microsecond, and the deviation is taken around that truncated mean:
//
//   mdev = floor(sqrt(sum (x - m)^2 / n))
//
// The mean is known only at the end, so the sum of squared deviations is
// rebuilt then from running sums, by expanding the square:
//
//   sum (x - m)^2 = sum x^2 - 2 m sum x + n m^2
//                 = sum x^2 - (n m^2 + 2 m r),  where sum x = n m + r, 0 <= r < n
//
// Everything stays in integers and exact for any 64-bit times and any count:
// the sum of the times needs 128 bits, the sum of their squares 192. The
// quotient by n is below 2^128 (a squared deviation is below 2^128), and
// its integer square root is the deviation.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "trelvix/core/types/metrics.hpp"

namespace trelvix::probes {

class SummaryAccumulator {
 public:
  void add(const core::ProbeSample& sample);
  core::RawSummary summary(std::chrono::nanoseconds elapsed) const;

 private:
  using u128 = unsigned __int128;
  std::uint64_t samples_ = 0;
  std::uint64_t replied_ = 0;
  std::uint64_t rtt_count_ = 0;
  u128 rtt_sum_ = 0;
  // The sum of the squared times: rtt_squares_high_ * 2^128 + rtt_squares_low_.
  u128 rtt_squares_low_ = 0;
  std::uint64_t rtt_squares_high_ = 0;
  std::uint64_t rtt_min_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t rtt_max_ = 0;
};

} // namespace trelvix::probes
