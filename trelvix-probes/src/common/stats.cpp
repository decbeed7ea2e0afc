/*
 * Folds probe samples one by one into running counts, sums and extremes, so that a summary needs
 * no stored samples and can be taken at any point without changing them. The sums are exact
 * integers, with the squares held in 192 bits across two fields. Floating point serves only the
 * loss percentage and the first guess at a square root.
 */
#include "trelvix/probes/common/stats.hpp"

#include <algorithm>
#include <cmath>

namespace trelvix::probes {

namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// An unsigned integer below 2^192: high * 2^128 + low.
struct Wide {
  u128 low = 0;
  std::uint64_t high = 0;

  void add(u128 v) {
    low += v;
    // Unsigned addition wraps, so a sum below its addend means one carry.
    if (low < v) ++high;
  }
};

// a * b, for a below 2^128 and b below 2^64.
Wide multiply(u128 a, std::uint64_t b) {
  const u128 lower = static_cast<u128>(static_cast<std::uint64_t>(a)) * b;
  const u128 upper = static_cast<u128>(static_cast<std::uint64_t>(a >> 64)) * b;
  Wide out{lower, static_cast<std::uint64_t>(upper >> 64)};
  out.add(upper << 64);
  return out;
}

// a - b, for a >= b.
Wide subtract(const Wide& a, const Wide& b) {
  return Wide{a.low - b.low, a.high - b.high - (a.low < b.low ? 1 : 0)};
}

// floor(a / n), for a quotient below 2^128 (a.high < n): long division by
// 64-bit digits, the first of which is zero.
u128 divide(const Wide& a, std::uint64_t n) {
  // Starting below n keeps every remainder below n, so each quotient digit fits 64 bits.
  u128 rest = a.high;
  u128 quotient = 0;
  for (const int shift : {64, 0}) {
    const u128 part = (rest << 64) | static_cast<std::uint64_t>(a.low >> shift);
    quotient = (quotient << 64) | (part / n);
    rest = part % n;
  }
  return quotient;
}

// floor(sqrt(v)): the floating-point root, then exact corrections.
std::uint64_t integer_sqrt(u128 v) {
  const double estimate = std::sqrt(static_cast<double>(v));
  std::uint64_t s = estimate >= 0x1p64 ? kMax64 : static_cast<std::uint64_t>(estimate);
  // A double holds 53 bits, so a large root starts off by many units; this step leaves the loops
  // little to do. Zero would divide by zero.
  if (s != 0) s = static_cast<std::uint64_t>(std::min<u128>((s + v / s) / 2, kMax64)); // one Newton step
  while (static_cast<u128>(s) * s > v) --s;
  while (s != kMax64 && static_cast<u128>(s + 1) * (s + 1) <= v) ++s;
  return s;
}

} // namespace

void SummaryAccumulator::add(const core::ProbeSample& sample) {
  ++samples_;
  if (sample.status.is_replied()) ++replied_;
  // Without a time, the sample still counts towards loss.
  if (!sample.rtt_us) return;
  const std::uint64_t x = *sample.rtt_us;
  ++rtt_count_;
  rtt_sum_ += x;
  Wide squares{rtt_squares_low_, rtt_squares_high_};
  squares.add(static_cast<u128>(x) * x);
  rtt_squares_low_ = squares.low;
  rtt_squares_high_ = squares.high;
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

  const std::uint64_t n = rtt_count_;
  // Within [min, max], so 64 bits hold it.
  const auto mean = static_cast<std::uint64_t>(rtt_sum_ / n);
  // What the rounded-down mean left over, below n. For 1, 2, 4: mean 2, rest 1, taken 12 + 2 + 2 =
  // 16, and 21 - 16 = 5, the exact sum of squared distances from 2, hence never negative.
  const u128 rest = rtt_sum_ - static_cast<u128>(n) * mean;
  Wide taken = multiply(static_cast<u128>(n) * mean, mean);
  taken.add(static_cast<u128>(mean) * static_cast<std::uint64_t>(rest));
  // Added twice because the doubled product could overflow 128 bits.
  taken.add(static_cast<u128>(mean) * static_cast<std::uint64_t>(rest));
  const Wide deviations = subtract(Wide{rtt_squares_low_, rtt_squares_high_}, taken);

  s.rtt_min_us = rtt_min_;
  s.rtt_avg_us = mean;
  s.rtt_max_us = rtt_max_;
  s.rtt_mdev_us = integer_sqrt(divide(deviations, n));
  return s;
}

} // namespace trelvix::probes
