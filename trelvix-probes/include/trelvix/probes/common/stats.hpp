// Run statistics in constant memory (ping, arping).
//
// The list-based RawSummary::from_metrics needs every sample, because its
// deviation is taken around the truncated integer mean, which is known only
// at the end. Expanding the square removes that need:
//
//   sum (x - m)^2 = sum x^2 - 2 m sum x + n m^2
//
// kept in 128-bit integers, the sum of squared deviations is exact. The
// list-based form adds the squares in doubles; it is exact, and the two
// results equal, while that sum stays below 2^53 us^2 (about 9e15: 50 000
// replies each within 424 ms of the mean, say). Beyond that the list-based
// form rounds and this one does not.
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
  std::uint64_t rtt_sum_ = 0; // wraps exactly as the list-based sum does
  u128 rtt_sum_wide_ = 0;
  u128 rtt_squares_ = 0;
  std::uint64_t rtt_min_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t rtt_max_ = 0;
};

} // namespace trelvix::probes
