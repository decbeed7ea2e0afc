/*
 * Truncates durations to whole units, so 1,999,999 ns is 1 ms; zero and negative ones give 0.
 */
#include "trelvix/core/types/metrics.hpp"

namespace trelvix::core {

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

std::uint64_t whole_us(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000;
}

} // namespace trelvix::core
