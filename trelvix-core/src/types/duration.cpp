// Seconds to duration.
//
// The fraction is rounded to the nearest nanosecond from its exact binary
// value: a double f in [0, 1) is mant * 2^-shift with a 53-bit integer mant,
// so f * 1e9 = mant * 1e9 / 2^shift is an exact 128-bit quotient and
// remainder. Multiplying in floating point first would round twice and can
// turn 0.4999... ns into a tie. The significand and exponent are read from
// the double's bits rather than with frexp/ldexp, which live in libm: the
// program loads no libm at all, and one more library is pages touched at
// every start.
#include "trelvix/core/types/duration.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace trelvix::core {

namespace {

constexpr std::uint64_t nanos_per_sec = 1'000'000'000;

// Nearest whole nanosecond count of a fraction in [0, 1), ties to even.
// The result may be 1e9 when the fraction rounds up to a whole second.
std::uint64_t fraction_to_nanos(double frac) {
  if (frac == 0.0) return 0;
  // Below 2^-31 the product is under 0.47 ns.
  if (frac < 0x1p-31) return 0;
  // frac is normal here: frac = mant * 2^-shift, mant the 53-bit significand
  // with its implicit bit.
  const auto bits = std::bit_cast<std::uint64_t>(frac);
  const int exp = static_cast<int>((bits >> 52) & 0x7FF) - 1023; // in [-31, -1]
  const std::uint64_t mant = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int shift = 52 - exp; // in [53, 83]
  using u128 = unsigned __int128;
  const u128 product = static_cast<u128>(mant) * nanos_per_sec;
  const u128 one = 1;
  const auto quotient = static_cast<std::uint64_t>(product >> shift);
  const u128 remainder = product & ((one << shift) - 1);
  const u128 half = one << (shift - 1);
  if (remainder > half || (remainder == half && (quotient & 1) != 0)) return quotient + 1;
  return quotient;
}

} // namespace

std::expected<Duration, std::string> seconds_to_duration(double seconds) {
  if (std::isnan(seconds)) return std::unexpected(std::string("not a number"));
  if (std::isinf(seconds)) return std::unexpected(std::string("infinite"));
  if (seconds < 0.0) return std::unexpected(std::string("negative"));
  if (seconds >= 0x1p64) return std::unexpected(std::string("too large (2^64 seconds or more)"));

  const double whole = std::floor(seconds);
  auto secs = static_cast<std::uint64_t>(whole);
  auto nanos = fraction_to_nanos(seconds - whole); // exact: no bits are lost in the subtraction
  if (nanos == nanos_per_sec) {
    nanos = 0;
    // Cannot wrap: at 2^52 s and above a double has no fraction at all.
    ++secs;
  }

  constexpr auto rep_max = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max());
  if (secs > rep_max / nanos_per_sec || (secs == rep_max / nanos_per_sec && nanos > rep_max % nanos_per_sec)) {
    return Duration::max();
  }
  return Duration(static_cast<Duration::rep>(secs * nanos_per_sec + nanos));
}

std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now, Duration d) {
  using tp = std::chrono::steady_clock::time_point;
  const auto room = tp::max() - now;
  if (d >= std::chrono::duration_cast<Duration>(room)) return tp::max();
  return now + std::chrono::duration_cast<tp::duration>(d);
}

Duration whole_seconds(std::uint64_t seconds) {
  constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max() / 1'000'000'000);
  if (seconds >= limit) return Duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

} // namespace trelvix::core
