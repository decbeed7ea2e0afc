/*
 * Checks that whole_ms and whole_us drop fractions and return 0 for negatives.
 */
#include "trelvix/core/types/metrics.hpp"

#include <gtest/gtest.h>

namespace trelvix::core {
namespace {

using namespace std::chrono_literals;

TEST(WholeUnits, TruncateAndClampNegatives) {
  // 1 ns short of 2 ms; rounding to nearest would give 2.
  EXPECT_EQ(whole_ms(1'999'999ns), 1u);
  EXPECT_EQ(whole_us(1'999ns), 1u);
  EXPECT_EQ(whole_ms(-5ms), 0u);
  EXPECT_EQ(whole_us(-1ns), 0u);
}

} // namespace
} // namespace trelvix::core
