// Seconds typed on the command line become durations here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace trelvix::core {

using Duration = std::chrono::nanoseconds;

// Whole seconds plus the fraction rounded to the nearest nanosecond (a half
// rounds to even). Refuses negative, NaN and infinite values and values of
// 2^64 s or more. Durations beyond what 64-bit nanoseconds hold (about 292
// years) saturate; no run lives that long.
std::expected<Duration, std::string> seconds_to_duration(double seconds);

// `now + d` without overflowing the clock.
// Whole seconds (-w) as a Duration, the largest one when they do not fit.
Duration whole_seconds(std::uint64_t seconds);

std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now, Duration d);

} // namespace trelvix::core
