#include "types/duration.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace trelvix::core {

std::expected<Duration, std::string> seconds_to_duration(double seconds) {
  if (std::isnan(seconds)) return std::unexpected(std::string("not a number"));
  if (std::isinf(seconds)) return std::unexpected(std::string("infinite"));
  if (seconds < 0.0) return std::unexpected(std::string("negative"));
  if (seconds >= 18446744073709551616.0) return std::unexpected(std::string("too large (2^64 seconds or more)"));

  const double whole = std::floor(seconds);
  double nanos = std::nearbyint((seconds - whole) * 1e9); // ties to even in the default rounding mode
  auto secs = static_cast<std::uint64_t>(whole);
  if (nanos >= 1e9) {
    nanos -= 1e9;
    ++secs;
  }
  constexpr auto max_secs = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max() / 1'000'000'000);
  if (secs >= max_secs) return Duration::max();
  return Duration(static_cast<Duration::rep>(secs) * 1'000'000'000 + static_cast<Duration::rep>(nanos));
}

std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now, Duration d) {
  using tp = std::chrono::steady_clock::time_point;
  const auto room = tp::max() - now;
  if (d >= std::chrono::duration_cast<Duration>(room)) return tp::max();
  return now + std::chrono::duration_cast<tp::duration>(d);
}

} // namespace trelvix::core
